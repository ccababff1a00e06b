// What UBSAN_OPTIONS of scripts/fuzz and of the fuzz test preset hold, also for a target run by
// hand (a reproducer): stop at the first report, except the one the suppressions file names.
// The environment's UBSAN_OPTIONS still come on top.

extern "C" const char* __ubsan_default_options()
{
    return "print_stacktrace=1:halt_on_error=1:suppressions=" SELFGUARD_UBSAN_SUPPRESSIONS;
}
