# Where `cmake --install` puts the programs, manual pages and documentation, the Debian
# package built from the same rules, and the tests that check both.
include(GNUInstallDirs)

# Installed compressed, as Debian's policy asks of manual pages; man(1) reads either form.
set(SHARDHERD_MAN_PAGES shardherd quorel)
set(compressed_pages "")
foreach(page ${SHARDHERD_MAN_PAGES})
  configure_file(${CMAKE_SOURCE_DIR}/man/${page}.1 ${CMAKE_BINARY_DIR}/man/${page}.1 @ONLY)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/${page}.1.gz
                     COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/man/${page}.1
                     DEPENDS ${CMAKE_BINARY_DIR}/man/${page}.1)
  list(APPEND compressed_pages ${CMAKE_BINARY_DIR}/man/${page}.1.gz)
endforeach()
add_custom_target(manpages ALL DEPENDS ${compressed_pages})
install(FILES ${compressed_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(TARGETS shardherd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET quorel)
  install(TARGETS quorel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/contrib/shardherd.service
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/split-plan
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME shardherd)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "copies a Redis Cluster into another Redis, one sync process per shard")
set(CPACK_PACKAGE_DESCRIPTION
    "shardherd starts one quorel sync process per source shard, keeps a log per shard and limits how many shards are in their full copy at once; quorel copies one shard and keeps it copied, and quorel verify compares the copy key by key.")
set(CPACK_PACKAGE_CONTACT "shardherd maintainers <shardherd@localhost>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The manager starts every tool through /bin/bash; the tool's TLS is OpenSSL's libssl3, named
# here too; the other libraries (hiredis, docopt, the C and C++ runtimes) come from
# dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "bash, libssl3")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "redis-tools, python3")
include(CPack)

foreach(page ${SHARDHERD_MAN_PAGES})
  add_test(NAME man_${page} COMMAND ${CMAKE_SOURCE_DIR}/tests/man_page_test.sh
                                    ${CMAKE_BINARY_DIR}/man/${page}.1 $<TARGET_FILE:${page}>)
endforeach()

add_test(NAME package
         COMMAND ${CMAKE_SOURCE_DIR}/tests/package_test.sh ${CMAKE_BINARY_DIR} ${PROJECT_VERSION})
