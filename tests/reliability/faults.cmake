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

# Drivers of the built program, each in a network namespace of its own, so
# port 8003 of the machine is not used; each exits 77 (skipped) without one.
function(mirevo_program_driver test source timeout)
  add_executable(reliability_${source}
    ${CMAKE_CURRENT_SOURCE_DIR}/reliability/${source}.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/reliability/load_process.cpp)
  target_link_libraries(reliability_${source} PRIVATE mirevo_test_support GTest::gtest_main)
  add_test(NAME ${test}
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/reliability/driver_test.sh
            $<TARGET_FILE:mirevo> $<TARGET_FILE:reliability_${source}>)
  set_tests_properties(${test} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT ${timeout})
endfunction()

# The program killed 50 times during a stream of ticket changes.
mirevo_program_driver(faults.kill_during_ticket_changes kill_driver 300)
# The program killed during the grace and the retries of its writes to Square.
mirevo_program_driver(faults.kill_while_telling_square ready_kill_driver 120)
# The program with its descriptor table full and at its connection cap.
mirevo_program_driver(faults.descriptors_run_out descriptors_driver 120)
# An unpaired guest holding 4,600 idle connections from one address while a
# paired tablet and this machine are served.
mirevo_program_driver(faults.connection_slot_attack connection_attack_driver 180)

# Two copies of the built program on one data folder, each in a network
# namespace of its own; exits 77 (skipped) without them.
add_test(NAME faults.two_copies_on_one_data_folder
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/reliability/two_copies_test.sh $<TARGET_FILE:mirevo>)
set_tests_properties(faults.two_copies_on_one_data_folder PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)

# The program on a data folder whose lock cannot be taken, in a network
# namespace of its own; exits 77 (skipped) without one.
add_test(NAME faults.lock_that_cannot_be_taken
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/reliability/lock_faults_test.sh $<TARGET_FILE:mirevo>)
set_tests_properties(faults.lock_that_cannot_be_taken PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)

# The syscall order of a save (strace on the built program); exits 77
# (skipped) without strace or network namespaces.
add_test(NAME faults.save_syscall_order
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/reliability/save_order_test.sh $<TARGET_FILE:mirevo>)
set_tests_properties(faults.save_syscall_order PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
