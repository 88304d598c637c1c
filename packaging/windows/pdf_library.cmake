# cmake -DSOURCE=<tcpdf folder> -DDOC=<its doc folder> -DLICENSES=<common-licenses folder>
#       -DDESTINATION=<htdocs/app/lib/tcpdf> -P pdf_library.cmake
#
# Copies the part of TCPDF that the demo's invoices use, from Debian's php-tcpdf, into
# the staged application: a Windows server has no system copy to load. The library's
# code, the DejaVu Sans fonts of the invoices, and the licences that go with them.
cmake_minimum_required(VERSION 3.25)
foreach(variable SOURCE DOC LICENSES DESTINATION)
  if(NOT ${variable})
    message(FATAL_ERROR "usage: cmake -DSOURCE=<folder> -DDOC=<folder> -DLICENSES=<folder> -DDESTINATION=<folder> "
                        "-P pdf_library.cmake")
  endif()
endforeach()

set(code_files ${SOURCE}/tcpdf.php ${SOURCE}/tcpdf_autoconfig.php)
file(GLOB include_files ${SOURCE}/include/*.php)
file(GLOB font_files ${SOURCE}/fonts/dejavusans.* ${SOURCE}/fonts/dejavusansb.*)
set(licence_files ${DOC}/copyright ${LICENSES}/LGPL-3 ${LICENSES}/GPL-3)
foreach(file IN LISTS code_files include_files font_files licence_files)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "TCPDF for the installer: missing ${file} (scripts/deps.sh installs php-tcpdf)")
  endif()
endforeach()
if(NOT include_files OR NOT font_files)
  message(FATAL_ERROR "TCPDF for the installer: no include/*.php or no DejaVu Sans in ${SOURCE}")
endif()

file(REMOVE_RECURSE ${DESTINATION})
file(COPY ${code_files} DESTINATION ${DESTINATION})
file(COPY ${include_files} DESTINATION ${DESTINATION}/include)
file(COPY ${font_files} DESTINATION ${DESTINATION}/fonts)
file(COPY ${licence_files} DESTINATION ${DESTINATION}/licences)
