# Writes the installer's two file lists from the staged install in STAGE:
#   OUT/install_files.nsh    SetOutPath and File for every file
#   OUT/uninstall_files.nsh  Delete for every file; each one that is still
#                            there afterwards is added to $1, a line each
#   OUT/uninstall_dirs.nsh   RMDir for every directory, deepest first
# so that the uninstaller removes exactly what the installer put there, and
# can say what it could not.
# With SOURCE_DATE_EPOCH set, every staged file gets that time first: the
# installer keeps each file's time (and installs it with it), so the build's
# own times would make two builds of one commit differ.
#   cmake -DSTAGE=<dir> -DOUT=<dir> -P nsis_file_lists.cmake
file(GLOB_RECURSE _files LIST_DIRECTORIES false RELATIVE ${STAGE} ${STAGE}/*)
list(SORT _files)
if(NOT _files)
  message(FATAL_ERROR "nothing staged in ${STAGE}")
endif()
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND touch -h -d @$ENV{SOURCE_DATE_EPOCH} ${_files}
                  WORKING_DIRECTORY ${STAGE} RESULT_VARIABLE _failed)
  if(_failed)
    message(FATAL_ERROR "could not set the staged files' times to SOURCE_DATE_EPOCH")
  endif()
endif()

set(_install "")
set(_uninstall "")
set(_dirs "")
set(_current_dir "-")
foreach(_file IN LISTS _files)
  get_filename_component(_dir "${_file}" DIRECTORY)
  string(REPLACE "/" "\\" _windows_file "${_file}")
  string(REPLACE "/" "\\" _windows_dir "${_dir}")
  if(NOT _dir STREQUAL _current_dir)
    set(_current_dir "${_dir}")
    if(_dir STREQUAL "")
      string(APPEND _install "SetOutPath \"$INSTDIR\"\n")
    else()
      string(APPEND _install "SetOutPath \"$INSTDIR\\${_windows_dir}\"\n")
      # Every level, so that the parents are removed too.
      while(NOT _dir STREQUAL "")
        list(APPEND _dirs "${_dir}")
        get_filename_component(_dir "${_dir}" DIRECTORY)
      endwhile()
    endif()
  endif()
  string(APPEND _install "File \"${STAGE}/${_file}\"\n")
  string(APPEND _uninstall "Delete \"$INSTDIR\\${_windows_file}\"\n"
                          "IfFileExists \"$INSTDIR\\${_windows_file}\" 0 +2\n"
                          "StrCpy $1 \"$1$\\r$\\n  ${_windows_file}\"\n")
endforeach()

list(REMOVE_DUPLICATES _dirs)
# Deepest first: a longer path never comes before one of its parents.
list(SORT _dirs)
list(REVERSE _dirs)
set(_uninstall_dirs "")
foreach(_dir IN LISTS _dirs)
  string(REPLACE "/" "\\" _windows_dir "${_dir}")
  string(APPEND _uninstall_dirs "RMDir \"$INSTDIR\\${_windows_dir}\"\n")
endforeach()

file(WRITE ${OUT}/install_files.nsh "${_install}")
file(WRITE ${OUT}/uninstall_files.nsh "${_uninstall}")
file(WRITE ${OUT}/uninstall_dirs.nsh "${_uninstall_dirs}")
