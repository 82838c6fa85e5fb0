# Sourced by run.sh and test.sh: both build in build/, with one generator, Ninja (from
# install-deps), which schedules the compile and link steps of all targets as one graph and keeps
# the compiler's dependency files that tools/check-layering.py reads.
#
# ninja_build_folder DIR: a folder configured before with another generator (CMake cannot switch
# a folder's generator) is emptied first, so either script may run first on any machine. The
# query for CMake's codemodel, which check-layering.py also reads, is written before the first
# configure: CMake answers only the queries it finds when it starts.
ninja_build_folder() {
  local dir="$1" generator
  if [ -f "$dir/CMakeCache.txt" ]; then
    generator=$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$dir/CMakeCache.txt")
    if [ "$generator" != "Ninja" ]; then
      echo "$(basename "$0"): $dir was configured with \"$generator\"; configuring it again with Ninja"
      rm -rf "$dir"
    fi
  fi
  mkdir -p "$dir/.cmake/api/v1/query" && touch "$dir/.cmake/api/v1/query/codemodel-v2"
}
