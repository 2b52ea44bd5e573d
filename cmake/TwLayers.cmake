# The layers of the build and the check that keeps them: each library links
# only libraries below it, so a lower subsystem that reaches up into a higher
# one is stopped at configure time instead of growing a cycle.

# Bottom first. A layer may link layers listed before it and outside
# libraries (Boost, OpenSSL, PAM, ...), never a layer listed after it or
# itself, and never a tw_ library that is no layer (test or benchmark
# support, the tw_server bundle). Names without a library yet keep their
# place for the folders still to come.
set(TW_LAYERS
  tw_arch         # arch/
  tw_apitransport # server/apitransport/ (API socket, WebSocket, TLS: the client links it without the server)
  tw_apiclient    # apiclient/ (API data types and the API client, over the API socket)
  tw_runtime      # server/runtime/
  tw_users        # server/users/
  tw_transport    # server/transport/
  tw_transfer     # server/transfer/
  tw_manifest     # server/manifest/
  tw_s3           # server/s3/
  tw_sender       # server/sender/
  tw_receiver     # server/receiver/
  tw_destinations # server/destinations/
  tw_api          # server/api/
  tw_methods      # server/methods/
  tw_commands)    # commands/

# Which library holds the headers of each folder, for targets that pick
# their libraries from what they include (benchmarks, fuzz targets), and for
# the test that no file includes a header of a folder above its own.
set(TW_FOLDER_LIBRARIES
  arch tw_arch
  apiclient tw_apiclient
  server/apitransport tw_apitransport
  server/runtime tw_runtime
  server/users tw_users
  server/transport tw_transport
  server/transfer tw_transfer
  server/manifest tw_manifest
  server/s3 tw_s3
  server/sender tw_sender
  server/receiver tw_receiver
  server/destinations tw_destinations
  server/api tw_api
  server/methods tw_methods
  commands tw_commands)

# tw_libraries_for(VAR SOURCE): the libraries whose headers SOURCE includes
# ("server/transport/protocol.h" -> tw_transport), tw_arch always.
function(tw_libraries_for var source)
  set(libs)
  file(STRINGS ${source} includes REGEX "^#[ \t]*include[ \t]*\"")
  set(map ${TW_FOLDER_LIBRARIES})
  while(map)
    list(POP_FRONT map folder lib)
    foreach(line ${includes})
      if(line MATCHES "\"${folder}/[^/\"]+\"")
        list(APPEND libs ${lib})
        break()
      endif()
    endforeach()
  endwhile()
  list(APPEND libs tw_arch)
  list(REMOVE_DUPLICATES libs)
  set(${var} ${libs} PARENT_SCOPE)
endfunction()

# The links a target declares: what it links itself and what it passes on.
function(tw_declared_links var target)
  get_target_property(type ${target} TYPE)
  set(links)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(own ${target} LINK_LIBRARIES)
    if(own)
      list(APPEND links ${own})
    endif()
  endif()
  get_target_property(passed ${target} INTERFACE_LINK_LIBRARIES)
  if(passed)
    list(APPEND links ${passed})
  endif()
  set(names)
  foreach(item ${links})
    # A static library passes its private links on as $<LINK_ONLY:...>;
    # links made from another directory are fenced by ::@ markers.
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.+)>$" "\\1" item "${item}")
    if(item MATCHES "^::@")
      continue()
    endif()
    if(TARGET ${item})
      get_target_property(aliased ${item} ALIASED_TARGET)
      if(aliased)
        set(item ${aliased})
      endif()
    endif()
    list(APPEND names ${item})
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(${var} ${names} PARENT_SCOPE)
endfunction()

# Fails the configuration when a layer links a layer that is not below it.
# Runs once every directory has declared its targets (deferred from the top
# level), so links added after tw_add_library are seen too.
function(tw_check_layers)
  set(errors)
  foreach(lib ${TW_LAYERS})
    if(NOT TARGET ${lib})
      continue()
    endif()
    list(FIND TW_LAYERS ${lib} rank)
    tw_declared_links(links ${lib})
    foreach(item ${links})
      list(FIND TW_LAYERS ${item} itemRank)
      if(itemRank GREATER_EQUAL rank)
        list(APPEND errors "${lib} links ${item}, which is not below it")
      elseif(itemRank EQUAL -1 AND item MATCHES "^tw_")
        list(APPEND errors "${lib} links ${item}, which is no layer")
      endif()
    endforeach()
  endforeach()
  if(errors)
    list(JOIN errors "\n  " text)
    message(FATAL_ERROR "Library layering broken (order in cmake/TwLayers.cmake):\n  ${text}")
  endif()
endfunction()
