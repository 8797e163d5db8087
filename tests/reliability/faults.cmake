# Faults with the service running: Square misbehaving, the PostgreSQL server
# stopped and started again, the data folder unwritable, and the program
# killed during a stream of ticket changes.

file(GLOB MIREVO_FAULTS_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/reliability/faults_*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/reliability/private_postgres*.cpp)
add_executable(reliability_faults_tests ${MIREVO_FAULTS_SOURCES})
target_link_libraries(reliability_faults_tests PRIVATE mirevo_test_support GTest::gtest_main)
# Each case is its own ctest test, so the 20-second waits run side by side under -j.
gtest_discover_tests(reliability_faults_tests DISCOVERY_TIMEOUT 60 TEST_PREFIX "faults."
  PROPERTIES TIMEOUT 180)

# The built program killed 50 times; in a network namespace of its own, so
# port 8003 of the machine is not used. Exits 77 (skipped) without one.
add_executable(reliability_kill_driver
  ${CMAKE_CURRENT_SOURCE_DIR}/reliability/kill_driver.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/reliability/load_process.cpp)
target_link_libraries(reliability_kill_driver PRIVATE mirevo_test_support GTest::gtest_main)
add_test(NAME faults.kill_during_ticket_changes
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/reliability/kill_test.sh
          $<TARGET_FILE:mirevo> $<TARGET_FILE:reliability_kill_driver>)
set_tests_properties(faults.kill_during_ticket_changes PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)

# The built program with its descriptor table full and at its connection cap.
add_executable(reliability_descriptors_driver
  ${CMAKE_CURRENT_SOURCE_DIR}/reliability/descriptors_driver.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/reliability/load_process.cpp)
target_link_libraries(reliability_descriptors_driver PRIVATE mirevo_test_support GTest::gtest_main)
add_test(NAME faults.descriptors_run_out
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/reliability/descriptors_test.sh
          $<TARGET_FILE:mirevo> $<TARGET_FILE:reliability_descriptors_driver>)
set_tests_properties(faults.descriptors_run_out PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
