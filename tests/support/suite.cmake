# The PostgreSQL runs: one throwaway cluster per test run (pg-cluster.sh,
# started and removed by CTest as a fixture, removed also when tests fail),
# shared by every test below, each in a schema of its own.
#   - the store contract tests and the PostgreSQL-only store tests;
#   - the servers on PostgreSQL alone and several of them on one database;
#   - the HTTP suites that speak only through the API, a second time with
#     each server on PostgreSQL (prefix "pg:").
set(crm_pg_dir ${CMAKE_BINARY_DIR}/pg-cluster)
set(crm_pg_env "CRM_TEST_PG_URL_FILE=${crm_pg_dir}/url")

add_test(NAME pg_cluster_start COMMAND ${CMAKE_CURRENT_LIST_DIR}/pg-cluster.sh start ${crm_pg_dir})
set_tests_properties(pg_cluster_start PROPERTIES FIXTURES_SETUP crm_pg LABELS postgres TIMEOUT 120)
add_test(NAME pg_cluster_stop COMMAND ${CMAKE_CURRENT_LIST_DIR}/pg-cluster.sh stop ${crm_pg_dir})
set_tests_properties(pg_cluster_stop PROPERTIES FIXTURES_CLEANUP crm_pg LABELS postgres)

if(TARGET unit_storage)
  gtest_discover_tests(unit_storage DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "*Postgres*"
    TEST_PREFIX "pg:"
    PROPERTIES FIXTURES_REQUIRED crm_pg ENVIRONMENT "${crm_pg_env}" LABELS postgres)
endif()

foreach(suite postgres_test instances_test)
  gtest_discover_tests(it_${suite} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "pg:"
    PROPERTIES FIXTURES_REQUIRED crm_pg ENVIRONMENT "${crm_pg_env}" LABELS postgres)
endforeach()

# The suites run again with every server on the database. A suite's tests
# that read or write ./data themselves, which mean nothing there, are left
# out by crm_pg_http_filter_<suite> (a gtest filter).
set(crm_pg_http_suites api_test reminders_test history_test owners_test accounts_test contact_test)
set(crm_pg_http_filter_api_test "-HealthCheck.AnswersUnavailableWhileADataFileCannotBeRead")
# Follow-ups tied to their customer by identifier; the data files' own tests stay on the files.
list(APPEND crm_pg_http_suites customer_links_test)
set(crm_pg_http_filter_customer_links_test "-CustomerLinksInDataFiles.*")
set(crm_pg_http_filter_contact_test "-ContactTest.DataFileWithoutThemStaysByteIdentical")
# Bulk actions: the forced failure of a save blocks a data file's temporary name.
list(APPEND crm_pg_http_suites bulk_test)
set(crm_pg_http_filter_bulk_test "-BulkApi.AFailedSaveKeepsNoneOfTheChanges")
# The lists' saved views.
list(APPEND crm_pg_http_suites views_test)
# The mapped import, its updates, the record of imports and their undo.
list(APPEND crm_pg_http_suites import_mapping_test)
# The pipeline: stages, board and the deal's fields.
list(APPEND crm_pg_http_suites pipeline_test)
foreach(suite ${crm_pg_http_suites})
  set(filter "*")
  if(DEFINED crm_pg_http_filter_${suite})
    set(filter "${crm_pg_http_filter_${suite}}")
  endif()
  gtest_discover_tests(it_${suite} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "${filter}"
    TEST_PREFIX "pg:"
    PROPERTIES FIXTURES_REQUIRED crm_pg ENVIRONMENT "CRM_TEST_SERVERS_ON_PG=${crm_pg_dir}/url" LABELS postgres)
endforeach()

# A database crash and restart under a writing client, on a cluster of its
# own (the test starts and removes it), so the shared one stays up for the
# tests running beside it.
gtest_discover_tests(it_database_restart_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "pg:"
  PROPERTIES LABELS postgres)
