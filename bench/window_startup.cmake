# The window benchmark (window_startup.mjs): `cmake --build BUILD --target bench_window_startup` prints the
# start-up, idle-memory and command round-trip figures of the built program. Needs Node.js, Xvfb and
# WebKitWebDriver, like the window's end-to-end tests.
# bench_window_floor (window_floor.cpp) is the smallest WebKitGTK window, timed beside the program as the
# platform's own floor.
if(TARGET glintrove)
  pkg_check_modules(BENCH_GTK_WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
  add_executable(bench_window_floor window_floor.cpp)
  target_link_libraries(bench_window_floor PRIVATE PkgConfig::BENCH_GTK_WEBKIT)
  find_program(GLINTROVE_NODE node)
  add_custom_target(bench_window_startup
                    COMMAND ${GLINTROVE_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/window_startup.mjs --program $<TARGET_FILE:glintrove>
                            --floor $<TARGET_FILE:bench_window_floor>
                    DEPENDS glintrove bench_window_floor
                    USES_TERMINAL
                    VERBATIM)
endif()
