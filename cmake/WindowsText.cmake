# A text file as Windows editors expect it: UTF-8 with a byte-order mark and
# CRLF line endings, from a UTF-8 source with LF endings (a source already
# holding CR or a byte-order mark is refused, so the result never doubles
# them).
#   cmake -DINPUT=source.txt -DOUTPUT=shipped.txt -P WindowsText.cmake
file(READ "${INPUT}" content)
string(ASCII 239 187 191 bom)
string(FIND "${content}" "\r" carriage_return)
string(FIND "${content}" "${bom}" byte_order_mark)
if(NOT carriage_return EQUAL -1 OR NOT byte_order_mark EQUAL -1)
  message(FATAL_ERROR "${INPUT}: keep the source in LF endings without a byte-order mark")
endif()
string(REPLACE "\n" "\r\n" content "${content}")
file(WRITE "${OUTPUT}.tmp" "${bom}${content}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
