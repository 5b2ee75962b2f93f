# End-to-end tests that do not run against the Windows program under Wine, each with the reason.
# Everything else runs twice: against the Linux program and, under Wine, against the Windows one.
set(NV_WINE_SKIPPED_TESTS
  # Tests of the test world itself (child processes, environment, TLS proxy), not of the program.
  ChildProcessTest.*
  EnvTest.*
  HarnessFilesTest.*
  TlsWorldTest.*
  # The Linux HTTP client against an HTTP/2 server: it runs in the test process, not the program.
  Http2.*
  # Wine's WinHTTP holds each chunk of a chunked reply back until the next chunk's size line has
  # arrived, so an event cannot go out before the server sends the next one.
  EventStreams.EventsGoOutAsTheyArriveAndABrokenStreamEndsInAnError
  # Wine's WinHTTP ends a reply whose connection closes early as if it were complete: a body
  # shorter than its Content-Length, or a chunked body without its last chunk, reads without error.
  OAuthFixedPort.AnErrorReplyWhoseBodyBreaksOffIsReportedWithItsStatus
)
