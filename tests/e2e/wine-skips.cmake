# End-to-end tests that do not run against the Windows program under Wine, each with the reason.
# Everything else runs twice: against the Linux program and, under Wine, against the Windows one.
set(NV_WINE_SKIPPED_TESTS
  # Tests of the test world itself (child processes, environment, TLS proxy), not of the program.
  ChildProcessTest.*
  EnvTest.*
  HarnessFilesTest.*
  TlsWorldTest.*
)
