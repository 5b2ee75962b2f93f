// Options of the thread-sanitizer builds, compiled into their programs so that a test run and a
// run by hand behave alike: the suppressions of reports that come only from uninstrumented system
// libraries, and, for the program, a file per report (it runs as the child of the end-to-end
// tests, whose checks never read its stderr; tsan.NoReports lists the files and fails on any).
extern "C" const char* __tsan_default_options() {
  return "suppressions=" NV_TSAN_SUPPRESSIONS
#ifdef NV_TSAN_REPORTS
         " log_path=" NV_TSAN_REPORTS
#endif
      ;
}
