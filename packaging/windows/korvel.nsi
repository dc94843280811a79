; Korvel's installer for Windows: a per-user install, without administrator
; rights, into %LOCALAPPDATA%\Korvel. Korvel then keeps the daemon's data and
; log beside it in %LOCALAPPDATA%\Loomstead, which the uninstaller leaves in
; place.
;
; Built by the korvel_installer target (cmake/packaging.cmake):
;   makensis -DVERSION=0.1.0 -DSTAGE=<dir> -DICON=<icon.ico> -DOUTFILE=<setup.exe> korvel.nsi
; STAGE holds files\ (what `cmake --install` lays out) and the two file lists
; made from it.
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!include MUI2.nsh
!include LogicLib.nsh
!include WinMessages.nsh
!include FileFunc.nsh

!ifndef VERSION | STAGE | ICON | OUTFILE
  !error "define VERSION, STAGE, ICON and OUTFILE"
!endif

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Korvel"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; The running Korvel's hidden host window, and the command its tray menu's
; "Quit Korvel (ends all sessions)" item sends it. Ending Korvel through it
; runs Korvel's own quit: the daemon is asked to shut down, then Korvel ends.
!define HOST_WINDOW_CLASS "app.korvel.desktop"
!define QUIT_COMMAND 103
; Korvel's quit waits up to 5 s for the daemon's port, and up to 5 s more
; after a kill; this leaves room for a slow machine.
!define QUIT_WAIT_MS 30000
!define SYNCHRONIZE_AND_TERMINATE 0x00100001
!define SYNCHRONIZE_TERMINATE_AND_QUERY 0x00101001
; Where Korvel keeps the daemon's data for this install location.
!define DATA_DIR "$LOCALAPPDATA\Loomstead"

Name "Korvel"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Korvel"
BrandingText "Korvel ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "Korvel"
VIAddVersionKey /LANG=1033 "CompanyName" "korvel"
VIAddVersionKey /LANG=1033 "FileDescription" "Korvel Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "The Korvel developers"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

!define MUI_WELCOMEPAGE_TEXT "Setup will install Korvel for you alone, in $LOCALAPPDATA\Korvel. No administrator rights are needed.$\r$\n$\r$\nIf Korvel is running, Setup quits it first, which ends all its sessions.$\r$\n$\r$\nClick Install to continue."
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\korvel.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start Korvel"
!insertmacro MUI_PAGE_FINISH

!define MUI_UNCONFIRMPAGE_TEXT_TOP "Korvel will be removed. If it is running, it is quit first, which ends all its sessions.$\r$\n$\r$\nYour sessions' data and the log in $LOCALAPPDATA\Loomstead are kept; delete that folder yourself if you no longer need them."
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

; Ends every running Korvel the way its Quit does, and a daemon left without
; its Korvel, after asking, unless silent. Korvel's files, and the node.exe
; it runs, cannot be replaced or removed while they run. Aborts when the
; user declines.
!macro END_RUNNING_KORVEL un what
Function ${un}EndRunningKorvel
  Push $0
  Push $1
  Push $2
  Push $3
  StrCpy $3 0
  ${Do}
    FindWindow $0 "${HOST_WINDOW_CLASS}" ""
    ${If} $0 == 0
      ${Break}
    ${EndIf}
    ${If} $3 == 0
      MessageBox MB_OKCANCEL|MB_ICONEXCLAMATION "Korvel is running. To go on, ${what} quits Korvel, which ends all its sessions." /SD IDOK IDOK +2
        Abort "Korvel is still running."
      StrCpy $3 1
    ${EndIf}
    DetailPrint "Quitting Korvel"
    System::Call 'user32::GetWindowThreadProcessId(p r0, *i .r1)'
    System::Call 'kernel32::OpenProcess(i ${SYNCHRONIZE_AND_TERMINATE}, i 0, i r1) p .r2'
    SendMessage $0 ${WM_COMMAND} ${QUIT_COMMAND} 0 /TIMEOUT=5000
    ${If} $2 != 0
      System::Call 'kernel32::WaitForSingleObject(p r2, i ${QUIT_WAIT_MS}) i .r1'
      ${If} $1 != 0
        ; Korvel did not end in time: end it, so that the files can be replaced.
        DetailPrint "Korvel did not quit in time; ending it"
        System::Call 'kernel32::TerminateProcess(p r2, i 1)'
        System::Call 'kernel32::WaitForSingleObject(p r2, i 5000)'
      ${EndIf}
      System::Call 'kernel32::CloseHandle(p r2)'
    ${Else}
      Sleep 1000
    ${EndIf}
  ${Loop}

  ; A daemon left running by a Korvel that ended abnormally still holds
  ; daemon\node.exe. There is no Korvel to ask it to shut down, so it is
  ; ended as Korvel's own quit ends a daemon that does not stop: by the
  ; process id in daemon.pid, and only when that process is our node.exe.
  ClearErrors
  FileOpen $0 "${DATA_DIR}\daemon.pid" r
  ${IfNot} ${Errors}
    FileRead $0 $1
    FileClose $0
    IntOp $1 $1 + 0
    System::Call 'kernel32::OpenProcess(i ${SYNCHRONIZE_TERMINATE_AND_QUERY}, i 0, i r1) p .r2'
    ${If} $1 > 0
    ${AndIf} $2 != 0
      StrCpy $0 ""
      System::Call 'kernel32::QueryFullProcessImageNameW(p r2, i 0, w .r0, *i ${NSIS_MAX_STRLEN})'
      ; NSIS compares text without regard to case, as Windows does paths.
      ${If} $0 == "$INSTDIR\daemon\node.exe"
        ${If} $3 == 0
          MessageBox MB_OKCANCEL|MB_ICONEXCLAMATION "Korvel's daemon is running. To go on, ${what} ends it, which ends all its sessions." /SD IDOK IDOK end_daemon
          System::Call 'kernel32::CloseHandle(p r2)'
          Abort "Korvel's daemon is still running."
        ${EndIf}
        end_daemon:
        DetailPrint "Ending Korvel's daemon"
        System::Call 'kernel32::TerminateProcess(p r2, i 1)'
        System::Call 'kernel32::WaitForSingleObject(p r2, i 5000)'
      ${EndIf}
    ${EndIf}
    ${If} $2 != 0
      System::Call 'kernel32::CloseHandle(p r2)'
    ${EndIf}
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro END_RUNNING_KORVEL "" "Setup"
!insertmacro END_RUNNING_KORVEL "un." "the uninstaller"

Section "Korvel"
  SetShellVarContext current
  Call EndRunningKorvel

  !include "${STAGE}/install_files.nsh"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\Korvel.lnk" "$INSTDIR\korvel.exe" "" "$INSTDIR\korvel.exe" 0

  ; Apps & features, for this user.
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Korvel"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "korvel"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\korvel.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Call un.EndRunningKorvel

  Delete "$SMPROGRAMS\Korvel.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; Written by Korvel itself at every start.
  DeleteRegValue HKCU "${RUN_KEY}" "Korvel"
  ; The program's folder last: once it is gone, so is everything else.
  !include "${STAGE}/uninstall_files.nsh"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DetailPrint "Kept your sessions' data and the log in ${DATA_DIR}."
SectionEnd
