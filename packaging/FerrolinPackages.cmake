# Debian packages from one build (cpack in the build folder): the product's (the client with its
# uninstaller), ferrolin-node (with its service) and ferrolin-tools (ferrolin-kv). Dependencies come
# from the built binaries through dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ferrolin)
set(CPACK_PACKAGE_VENDOR "Ferrolin")
set(CPACK_PACKAGE_VERSION ${FERROLIN_CLIENT_VERSION})
set(CPACK_PACKAGE_CONTACT "Ferrolin maintainers <maintainers@ferrolin.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# The installation writes its log and launchers with the final paths, staged under DESTDIR.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL node tools)
if(FERROLIN_BUILD_GUI)
  list(PREPEND CPACK_COMPONENTS_ALL client)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://ferrolin.invalid/")

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME ${FERROLIN_PRODUCT_ID})
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION web)
string(CONCAT CPACK_COMPONENT_CLIENT_DESCRIPTION
    "desktop client for freight forwarding staff (${FERROLIN_PRODUCT_NAME})\n"
    "The company's web portal in an embedded browser, pushed notices and\n"
    "self-upgrade over one permanent session with a Ferrolin middleware node;\n"
    "with its uninstaller.")
# The maintainer scripts name the program folder and the computer code's folder after the product.
foreach(script postinst postrm)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/deb/client/${script}.in
                 ${PROJECT_BINARY_DIR}/packaging/deb/client/${script} @ONLY)
endforeach()
set(CPACK_DEBIAN_CLIENT_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/packaging/deb/client/postinst ${PROJECT_BINARY_DIR}/packaging/deb/client/postrm)

set(CPACK_DEBIAN_NODE_PACKAGE_NAME ferrolin-node)
string(CONCAT CPACK_COMPONENT_NODE_DESCRIPTION
    "Ferrolin middleware node on SQLite\n"
    "Serves ${FERROLIN_PRODUCT_NAME} clients: sign-in, remote SQL on their tables, files and\n"
    "upgrades, pushed notices. Runs as the systemd service ferrolin-node with its\n"
    "data in /var/lib/ferrolin-node.")
set(CPACK_DEBIAN_NODE_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/deb/node/postinst ${CMAKE_CURRENT_LIST_DIR}/deb/node/prerm
    ${CMAKE_CURRENT_LIST_DIR}/deb/node/postrm)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ferrolin-tools)
string(CONCAT CPACK_COMPONENT_TOOLS_DESCRIPTION
    "operator's tool for Ferrolin middleware nodes\n"
    "ferrolin-kv: cipher and codecs, parcel dumps, probing a node, remote SQL and\n"
    "INI reads, downloads from a node's file area.")

# Each package's copyright and changelog, as Debian expects them in /usr/share/doc.
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(component ${CPACK_COMPONENTS_ALL})
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  set(doc_dir ${PROJECT_BINARY_DIR}/packaging/${package})
  set(version ${FERROLIN_CLIENT_VERSION})
  set(maintainer ${CPACK_PACKAGE_CONTACT})
  set(date ${changelog_date})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${doc_dir}/changelog @ONLY)
  add_custom_command(OUTPUT ${doc_dir}/changelog.gz
    COMMAND gzip -9nf -k ${doc_dir}/changelog DEPENDS ${doc_dir}/changelog VERBATIM)
  add_custom_target(ferrolin_${component}_changelog ALL DEPENDS ${doc_dir}/changelog.gz)
  # A component of its own in the same package: not the client's to uninstall, nor a file of a
  # plain cmake --install of it.
  install(FILES ${doc_dir}/changelog.gz ${CMAKE_CURRENT_LIST_DIR}/copyright
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component}_doc
          EXCLUDE_FROM_ALL)
  set(CPACK_COMPONENT_${upper}_GROUP ${component})
  set(CPACK_COMPONENT_${upper}_DOC_GROUP ${component})
  set(CPACK_COMPONENT_GROUP_${upper}_DESCRIPTION "${CPACK_COMPONENT_${upper}_DESCRIPTION}")
  list(APPEND doc_components ${component}_doc)
endforeach()
list(APPEND CPACK_COMPONENTS_ALL ${doc_components})

include(CPack)
