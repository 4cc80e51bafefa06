# One relocatable object from the objects of an installed static library, its hidden names
# made local so that nothing but what is exported can be linked from outside:
#
#   cmake -DLINKER=ld -DOBJCOPY=objcopy -DREADELF=readelf -DOUTPUT=lib.o "-DOBJECTS=a.o;b.o" -P partial-link.cmake
#
# A hidden name defined in a COMDAT group stays as it is (out-of-line copies of inline
# functions, the exception tables' DW.ref words): a program's copy of the same group may be
# the one the final link keeps, and a local name in a discarded group is a broken reference.
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND ${LINKER} -r -o ${OUTPUT} ${OBJECTS} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${READELF} -sW ${OUTPUT} OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${READELF} -gW ${OUTPUT} OUTPUT_VARIABLE groups COMMAND_ERROR_IS_FATAL ANY)

# The sections that belong to a group, by index.
set(grouped)
string(REPLACE "\n" ";" group_lines "${groups}")
foreach(line IN LISTS group_lines)
  if(line MATCHES "^ +\\[ *([0-9]+)\\] +[^ ]+$")
    list(APPEND grouped ${CMAKE_MATCH_1})
  endif()
endforeach()

set(hidden "")
string(REPLACE "\n" ";" lines "${symbols}")
foreach(line IN LISTS lines)
  # Num: Value Size Type Bind Vis Ndx Name
  if(line MATCHES "^ *[0-9]+: [0-9a-f]+ +[0-9]+ [A-Z_]+ +(GLOBAL|WEAK|UNIQUE) +HIDDEN +([0-9]+) ([^ ]+)$")
    if(NOT CMAKE_MATCH_2 IN_LIST grouped)
      string(APPEND hidden "${CMAKE_MATCH_3}\n")
    endif()
  endif()
endforeach()
set(list_file ${OUTPUT}.hidden)
file(WRITE ${list_file} "${hidden}")
execute_process(COMMAND ${OBJCOPY} --localize-symbols=${list_file} ${OUTPUT} COMMAND_ERROR_IS_FATAL ANY)
