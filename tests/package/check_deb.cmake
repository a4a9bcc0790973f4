# Makes the package into OUT and checks what dpkg-deb reads from it.
file(REMOVE_RECURSE ${OUT})
execute_process(COMMAND ${CPACK} -G DEB --config ${CONFIG} -B ${OUT}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack failed:\n${out}")
endif()

set(deb ${OUT}/tovi_${VERSION}_${ARCH}.deb)
if(NOT EXISTS ${deb})
  message(FATAL_ERROR "expected ${deb}:\n${out}")
endif()

function(field name expected)
  execute_process(COMMAND dpkg-deb --field ${deb} ${name}
    OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT value MATCHES "${expected}")
    message(FATAL_ERROR "${name} is \"${value}\", expected to match \"${expected}\"")
  endif()
endfunction()
field(Package "^tovi$")
field(Version "^${VERSION}$")
field(Architecture "^${ARCH}$")
field(Depends "(^|, )pkexec(,|$)")

execute_process(COMMAND dpkg-deb --contents ${deb} OUTPUT_VARIABLE contents)
foreach(path ./usr/bin/tovi ./usr/sbin/tovi-tunneld ./usr/lib/systemd/system/tovi-tunneld.service
    ./usr/libexec/tovi/tovi-update-install ./usr/share/polkit-1/actions/app.tovi.update.policy
    ./usr/share/applications/tovi.desktop ./usr/share/icons/hicolor/scalable/apps/tovi.svg
    ./usr/share/icons/hicolor/16x16/apps/tovi.png ./usr/share/icons/hicolor/256x256/apps/tovi.png)
  string(FIND "${contents}" " ${path}\n" at)
  if(at LESS 0)
    message(FATAL_ERROR "${path} is not in the package:\n${contents}")
  endif()
endforeach()

execute_process(COMMAND dpkg-deb --ctrl-tarfile ${deb} COMMAND tar -t OUTPUT_VARIABLE control)
if(NOT control MATCHES "postinst")
  message(FATAL_ERROR "no postinst in the control archive:\n${control}")
endif()

execute_process(COMMAND dpkg-deb --fsys-tarfile ${deb}
  COMMAND tar -xO ./usr/lib/systemd/system/tovi-tunneld.service OUTPUT_VARIABLE unit)
if(NOT unit MATCHES "\nExecStart=/usr/sbin/tovi-tunneld\n")
  message(FATAL_ERROR "the unit does not start the installed daemon:\n${unit}")
endif()
execute_process(COMMAND dpkg-deb --fsys-tarfile ${deb}
  COMMAND tar -xO ./usr/share/polkit-1/actions/app.tovi.update.policy OUTPUT_VARIABLE policy)
if(NOT policy MATCHES ">/usr/libexec/tovi/tovi-update-install<")
  message(FATAL_ERROR "the update action does not name the installed helper:\n${policy}")
endif()
file(REMOVE_RECURSE ${OUT})
