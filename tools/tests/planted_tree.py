"""What the checks' own tests share: a small project written from a table of files, built once,
and a violation planted in it for one check and taken out again."""
import concurrent.futures
import os
import subprocess
import sys


def write_files(tree, root, paths):
    """Writes the files of `tree` named in `paths` under root, each line without its indentation."""
    for path in paths:
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write("\n".join(line.strip() for line in tree[path].splitlines()) + "\n")


def run_or_fail(command):
    run = subprocess.run(command, capture_output=True, text=True)
    if run.returncode != 0:
        raise AssertionError(f"{' '.join(command)} failed:\n{run.stdout}\n{run.stderr}")
    return run.stdout


def with_planted(clean, planted, root, action):
    """Writes the files `planted` changes or adds to the `clean` tree under root, answers what
    action() answers, and puts the clean tree back, whatever happened."""
    changed = [path for path in planted if planted[path] != clean.get(path)]
    write_files(planted, root, changed)
    try:
        return action()
    finally:
        for path in changed:
            if path in clean:
                write_files(clean, root, [path])
            else:
                os.remove(os.path.join(root, path))


def run_check(check, build):
    """(exit status, output) of a check script run on a build folder."""
    run = subprocess.run([sys.executable, check, build], capture_output=True, text=True, timeout=300)
    return run.returncode, run.stdout + run.stderr


def side_by_side(make, count):
    """[make(0), ..., make(count - 1)], made in parallel (each builds a copy of a project)."""
    with concurrent.futures.ThreadPoolExecutor(count) as pool:
        return list(pool.map(make, range(count)))
