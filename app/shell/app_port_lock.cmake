# CTest: the tests that start tarnwick-app itself share its fixed direct port.
set_tests_properties(ShellProduct.StartIdleAndCloseFigures
                     ShellProduct.ShowsThePageOverTheEngineAndClosingStopsIt
                     ShellProduct.OnASmallScreenTheWindowFitsAndItsFirstFrameIsThePagesColour
                     ShellProduct.EndsWhileATerminalFloodsBehindThePage
                     PROPERTIES RESOURCE_LOCK tarnwick_app_direct_port)
# Ten starts of the whole application, each connecting and flooding a terminal before it is asked
# to end: about 20 s a run on a loaded machine, more than the suite's 300 s default allows.
set_tests_properties(ShellProduct.EndsWhileATerminalFloodsBehindThePage PROPERTIES TIMEOUT 1200)
