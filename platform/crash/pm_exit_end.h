// The very end of exit(): a hook that runs after every exit handler, every static object's
// destructor and every destructor function of the program and of each library it loaded, just
// before the process ends. It is registered before the loader registers its own finaliser (from
// the executable's pre-initialisation functions, which the loader runs before anything else), so
// exit() runs it last. A program gets it when its executable links this file.
#pragma once

// Sets the hook (null: none). Call any time; the one set when exit() gets there runs.
void pm_exit_end_set_hook(void (*hook)());
