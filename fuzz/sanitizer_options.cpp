// Default sanitizer settings of every fuzz target: undefined behaviour ends the run like a crash,
// except the known reports listed in ubsan.supp.
extern "C" const char* __ubsan_default_options();

extern "C" const char* __ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1:suppressions=" FENRA_UBSAN_SUPPRESSIONS;
}
