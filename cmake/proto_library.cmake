# varrow_proto_library(NAME OUT_DIR PROTOS...): a static library of the C++
# that protoc generates from PROTOS (files under proto/, imported from there),
# written to OUT_DIR with the folders of proto/.
function(varrow_proto_library name out_dir)
  set(root ${PROJECT_SOURCE_DIR}/proto)
  set(sources)
  set(headers)
  foreach(proto ${ARGN})
    file(RELATIVE_PATH relative ${root} ${proto})
    string(REGEX REPLACE "\\.proto$" "" base ${relative})
    list(APPEND sources ${out_dir}/${base}.pb.cc)
    list(APPEND headers ${out_dir}/${base}.pb.h)
  endforeach()
  file(MAKE_DIRECTORY ${out_dir})
  add_custom_command(
    OUTPUT ${sources} ${headers}
    COMMAND protobuf::protoc --cpp_out=${out_dir} -I ${root} ${ARGN}
    DEPENDS ${ARGN} protobuf::protoc
    COMMENT "Generating the OTLP messages"
    VERBATIM)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${out_dir})
  target_link_libraries(${name} PUBLIC protobuf::libprotobuf-lite)
endfunction()
