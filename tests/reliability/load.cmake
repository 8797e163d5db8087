# The load run: the built program under many concurrent clients against the
# Square fake, for a minute. Runs alone, so its load does not slow the tests
# that bound a wait, and theirs does not eat its figures.
add_executable(load_driver
  ${CMAKE_CURRENT_SOURCE_DIR}/reliability/load_driver.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/reliability/load_clients.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/reliability/load_process.cpp)
target_link_libraries(load_driver PRIVATE mirevo_test_support)
target_compile_options(load_driver PRIVATE -Wall -Wextra)
set_target_properties(load_driver PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/reliability)

add_test(NAME reliability.load
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/reliability/load_test.sh
          $<TARGET_FILE:mirevo> $<TARGET_FILE:load_driver> --seconds 60 --clients 200)
set_tests_properties(reliability.load PROPERTIES
  SKIP_RETURN_CODE 77 TIMEOUT 150 RUN_SERIAL TRUE)
