# The window benchmark (window_startup.mjs): `cmake --build BUILD --target bench_window_startup` prints the
# start-up, idle-memory and command round-trip figures of the built program. Needs Node.js, Xvfb and
# WebKitWebDriver, like the window's end-to-end tests.
if(TARGET glintrove)
  find_program(GLINTROVE_NODE node)
  add_custom_target(bench_window_startup
                    COMMAND ${GLINTROVE_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/window_startup.mjs --program $<TARGET_FILE:glintrove>
                    DEPENDS glintrove
                    USES_TERMINAL
                    VERBATIM)
endif()
