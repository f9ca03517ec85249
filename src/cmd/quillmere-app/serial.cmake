# Read by ctest after the test program's own list: the desktop tests run one at
# a time, as two of them at once disturb each other's session-bus peers.
if(qm_app_test_TESTS)
  set_tests_properties(${qm_app_test_TESTS} PROPERTIES RESOURCE_LOCK quillmere_app_desktop)
endif()
