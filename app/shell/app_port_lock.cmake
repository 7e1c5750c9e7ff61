# CTest: the tests that start tarnwick-app itself share its fixed direct port.
set_tests_properties(ShellProduct.StartIdleAndCloseFigures
                     ShellProduct.ShowsThePageOverTheEngineAndClosingStopsIt
                     PROPERTIES RESOURCE_LOCK tarnwick_app_direct_port)
