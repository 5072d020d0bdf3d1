# Checks of the API's description (src/server/openapi.json), with the npm
# packages of tests/openapi (scripts/install-browser-deps.sh installs them):
#   openapi_lint     Redocly's lint of the document the server serves;
#   openapi_readme   the README's endpoint table and the document list the
#                    same operations with the same token need;
#   openapi_replies  every reply the HTTP suites got matches the document;
#                    it runs after them (the fixture crm_exchanges: its set-up
#                    empties the folder the suites record into);
#   openapi_check    that check itself, on crafted exchanges: it fails on
#                    each kind of drift and leaves out only what its rules say.
# They fail, never skip, when node or the packages are missing.

find_program(CRM_NODE node)
set(crm_openapi_dir ${CMAKE_CURRENT_LIST_DIR})
set(crm_exchanges ${CMAKE_BINARY_DIR}/exchanges)

if(CRM_NODE)
  add_test(NAME openapi_lint
    COMMAND sh -c "\"$1\" openapi >\"$2\" && \"$3\" node_modules/@redocly/cli/bin/cli.js lint --config redocly.yaml \"$2\""
            sh $<TARGET_FILE:crm-server> ${CMAKE_BINARY_DIR}/openapi.json ${CRM_NODE}
    WORKING_DIRECTORY ${crm_openapi_dir})
  add_test(NAME openapi_readme
    COMMAND ${CRM_NODE} check-readme.mjs $<TARGET_FILE:crm-server> ${PROJECT_SOURCE_DIR}/README.md
    WORKING_DIRECTORY ${crm_openapi_dir})
  add_test(NAME openapi_replies
    COMMAND ${CRM_NODE} check-replies.mjs $<TARGET_FILE:crm-server> ${crm_exchanges}
    WORKING_DIRECTORY ${crm_openapi_dir})
  add_test(NAME openapi_check
    COMMAND ${CRM_NODE} --test check-replies.test.mjs
    WORKING_DIRECTORY ${crm_openapi_dir})
  set_tests_properties(openapi_check PROPERTIES ENVIRONMENT CRM_SERVER=$<TARGET_FILE:crm-server>)
else()
  foreach(name openapi_lint openapi_readme openapi_replies openapi_check)
    add_test(NAME ${name} COMMAND sh -c "echo 'node not found: run scripts/install-browser-deps.sh' >&2; exit 1")
  endforeach()
endif()
add_test(NAME openapi_exchanges_reset
  COMMAND sh -c "rm -rf \"$1\" && mkdir -p \"$1\"" sh ${crm_exchanges})

set_tests_properties(openapi_lint openapi_readme openapi_replies openapi_check openapi_exchanges_reset
  PROPERTIES LABELS openapi)
set_tests_properties(openapi_exchanges_reset PROPERTIES FIXTURES_SETUP crm_exchanges)
set_tests_properties(openapi_replies PROPERTIES FIXTURES_CLEANUP crm_exchanges)
