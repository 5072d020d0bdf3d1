# libFuzzer targets, one per reader of outside input, and a short run of each
# on its seed corpus as a CTest test: every seed is replayed, then the target
# fuzzes for CRM_FUZZ_SMOKE_SECONDS. Only in builds configured with
# CRM_FUZZ=ON (clang; ./test makes one in build/asan); ./fuzz runs them longer.
#
# Target fuzz_<name> is built from targets/<name>.cpp; its seeds are
# corpus/<name>/ (written by make_seeds.py) and its dictionary dict/<name>.dict.
# The seeds are replayed first on every run, so every seed is checked.

if(CRM_FUZZ)
  set(crm_fuzz_dir ${CMAKE_CURRENT_LIST_DIR})
  set(CRM_FUZZ_SMOKE_SECONDS 5 CACHE STRING "Seconds each fuzz target fuzzes under CTest, after its seeds")

  function(crm_fuzz_target name)
    add_executable(fuzz_${name} ${crm_fuzz_dir}/targets/${name}.cpp)
    target_compile_options(fuzz_${name} PRIVATE ${CRM_WARNINGS} ${CRM_FUZZ_COVERAGE})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_include_directories(fuzz_${name} PRIVATE ${crm_fuzz_dir}/targets ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(fuzz_${name} PRIVATE ${ARGN})
    add_test(NAME fuzz_${name}
      COMMAND ${crm_fuzz_dir}/run-target.sh $<TARGET_FILE:fuzz_${name}> ${name}
              ${CRM_FUZZ_SMOKE_SECONDS} ${CMAKE_BINARY_DIR}/fuzz-smoke)
    set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT 180)
  endfunction()

  crm_fuzz_target(json_body crm_models crm_json)
  crm_fuzz_target(data_file crm_storage_files)
  crm_fuzz_target(token crm_middleware crm_util OpenSSL::Crypto)
  crm_fuzz_target(path crm_http)
  crm_fuzz_target(query crm_handlers crm_http)
  crm_fuzz_target(multipart crm_http)
  crm_fuzz_target(csv crm_formats crm_json)
  crm_fuzz_target(workbook crm_formats PkgConfig::LIBZIP)  # packs parts with tests/unit/formats/package_builder.hpp
  crm_fuzz_target(number_format crm_formats)
  crm_fuzz_target(rfc3339 crm_util)
endif()
