# Browser tests: each tests/browser/*.test.mjs is one CTest test, run by
# node's test runner against the real crm-server in headless Chromium.
# They fail, never skip, when node, Chromium or playwright-core is missing
# (scripts/install-browser-deps.sh installs them).

find_program(CRM_NODE node)
file(GLOB crm_browser_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.test.mjs)
set(crm_browser_artifacts ${CMAKE_BINARY_DIR}/browser-artifacts)

foreach(test_file ${crm_browser_files})
  get_filename_component(name ${test_file} NAME)
  string(REGEX REPLACE "\\.test\\.mjs$" "" name ${name})
  if(CRM_NODE)
    add_test(NAME browser_${name}
      COMMAND ${CRM_NODE} --test ${test_file}
      WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  else()
    add_test(NAME browser_${name}
      COMMAND sh -c "echo 'node not found: run scripts/install-browser-deps.sh' >&2; exit 1")
  endif()
  set_tests_properties(browser_${name} PROPERTIES
    ENVIRONMENT "CRM_SERVER=$<TARGET_FILE:crm-server>;CRM_ARTIFACTS_DIR=${crm_browser_artifacts}"
    LABELS browser
    # One Chromium at a time: the machine is small.
    RESOURCE_LOCK crm_browser
    TIMEOUT 300)
endforeach()
