# Installs the build into a fresh prefix and checks what a desktop needs from it: the program, its
# data root, the desktop entry with the sip:/tel: handlers and the icon.
# A staging root (DESTDIR) keeps the files meant for /etc out of the machine's own /etc.
set(root ${BINARY_DIR}/install-check)
set(prefix ${root}/usr)
file(REMOVE_RECURSE ${root})
set(ENV{DESTDIR} ${root})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BINARY_DIR} --prefix /usr
                RESULT_VARIABLE rc OUTPUT_QUIET)
unset(ENV{DESTDIR})
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
foreach(f bin/telvaro share/applications/telvaro.desktop
          share/icons/hicolor/256x256/apps/telvaro.png share/icons/hicolor/48x48/apps/telvaro.png
          share/telvaro/Contents/Resources/MainWnd.ui share/telvaro/Contents/Resources/About.ui
          share/telvaro/Contents/Resources/strings/en.strings
          share/telvaro/Contents/Resources/L1S4.gif share/telvaro/Contents/Resources/window.png)
    if(NOT EXISTS ${prefix}/${f})
        message(FATAL_ERROR "not installed: ${f}")
    endif()
endforeach()
if(NOT EXISTS ${root}/etc/pam.d/telvaro)
    message(FATAL_ERROR "not installed: /etc/pam.d/telvaro")
endif()
file(READ ${prefix}/share/applications/telvaro.desktop entry)
foreach(line "MimeType=x-scheme-handler/sip;x-scheme-handler/tel;" "Exec=telvaro %u" "Icon=telvaro")
    string(FIND "${entry}" "${line}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "telvaro.desktop lacks ${line}")
    endif()
endforeach()
execute_process(COMMAND ${prefix}/bin/telvaro --help RESULT_VARIABLE rc OUTPUT_VARIABLE help)
if(NOT rc EQUAL 0 OR NOT help MATCHES "--version")
    message(FATAL_ERROR "the installed telvaro --help: ${rc}, ${help}")
endif()
# Without a display too: --version answers before any window is made.
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY
                        --unset=QT_QPA_PLATFORM ${prefix}/bin/telvaro --version
                RESULT_VARIABLE rc OUTPUT_VARIABLE version ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT version STREQUAL "telvaro ${VERSION}\n" OR NOT err STREQUAL "")
    message(FATAL_ERROR "the installed telvaro --version: ${rc}, '${version}', '${err}'")
endif()
file(REMOVE_RECURSE ${root})
