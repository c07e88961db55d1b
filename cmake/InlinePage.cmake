# cmake -DHTML=<index.html> -DCSS=<page.css> -DSCRIPT=<bundle.js> -DOUTPUT=<file.html> -P InlinePage.cmake
# Writes the page as one file: its style and its script (the bundle, which
# carries the WebAssembly as base64) inline, under a Content-Security-Policy
# that admits that style and that script by their SHA-256 and nothing else:
# no request of any kind, WebAssembly compiled from the page's own bytes,
# pictures and clips only from blob: and data: URLs the page makes itself.

# Base64 of the bytes that `hex` spells (CSP hashes are base64).
function(hex_to_base64 hex out)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${hex}" length)
  set(result "")
  set(at 0)
  while(at LESS length)
    math(EXPR left "${length} - ${at}")
    if(left GREATER_EQUAL 6)
      set(take 6)
    else()
      set(take ${left})
    endif()
    string(SUBSTRING "${hex}" ${at} ${take} group)
    # A group of 1 or 2 bytes is padded with zero bits to 3 bytes; its
    # missing characters are written as '='.
    math(EXPR pad_bits "(6 - ${take}) * 4")
    math(EXPR value "0x${group} << ${pad_bits}")
    math(EXPR characters "${take} / 2 + 1")
    foreach(shift 18 12 6 0)
      if(characters GREATER 0)
        math(EXPR index "(${value} >> ${shift}) & 63")
        string(SUBSTRING "${alphabet}" ${index} 1 character)
        string(APPEND result "${character}")
      else()
        string(APPEND result "=")
      endif()
      math(EXPR characters "${characters} - 1")
    endforeach()
    math(EXPR at "${at} + 6")
  endwhile()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

function(csp_hash text out)
  string(SHA256 hex "${text}")
  hex_to_base64("${hex}" base64)
  set(${out} "'sha256-${base64}'" PARENT_SCOPE)
endfunction()

file(READ "${HTML}" html)
file(READ "${CSS}" css)
file(READ "${SCRIPT}" script)
string(FIND "${script}" "</script" closing)
if(NOT closing EQUAL -1)
  message(FATAL_ERROR "${SCRIPT} holds </script, which would end the inline script early")
endif()
csp_hash("${css}" style_hash)
csp_hash("${script}" script_hash)
set(policy "default-src 'none'; script-src ${script_hash} 'wasm-unsafe-eval'; style-src ${style_hash}; \
img-src blob: data:; media-src blob: data:; connect-src 'none'; base-uri 'none'; form-action 'none'")

set(style_link "<link rel=\"stylesheet\" href=\"/page.css\">")
set(script_tag "<script type=\"module\" src=\"/server.js\"></script>")
foreach(part style_link script_tag)
  string(FIND "${html}" "${${part}}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "${HTML} has no ${${part}} to put inline")
  endif()
endforeach()
string(REPLACE "<meta charset=\"utf-8\">"
               "<meta charset=\"utf-8\">\n<meta http-equiv=\"Content-Security-Policy\" content=\"${policy}\">" html
               "${html}")
string(REPLACE "${style_link}" "<style>${css}</style>" html "${html}")
string(REPLACE "${script_tag}" "<script type=\"module\">${script}</script>" html "${html}")
file(WRITE "${OUTPUT}.tmp" "${html}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
