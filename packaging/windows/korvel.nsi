; Korvel's installer for Windows: a per-user install, without administrator
; rights, into %LOCALAPPDATA%\Korvel unless told otherwise (/D=...). A later
; Setup installs into the folder the last one used. Korvel keeps the daemon's
; data and log in a Loomstead folder (beside its own folder when that lies in
; the user's profile, else %LOCALAPPDATA%\Loomstead); the uninstaller leaves
; it in place.
;
; Built by the korvel_installer target (cmake/packaging.cmake):
;   makensis -DVERSION=<x.y.z> -DSTAGE=<dir> -DICON=<icon.ico> -DOUTFILE=<setup.exe> korvel.nsi
; STAGE holds files\ (what `cmake --install` lays out) and the file lists
; made from it.
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
; Each file keeps its time in the installer; the build sets them all to
; SOURCE_DATE_EPOCH, so two builds of one commit make the same bytes.
SetDateSave on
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
; After that and one attempt to end it, a Korvel still running is left to
; the user: one that runs elevated cannot be opened, let alone ended, from
; here. Together with the 5 s the quit command may take to be delivered,
; Setup gives up within 40 s.
!define END_WAIT_MS 5000
!define POLL_MS 250
!define SYNCHRONIZE_AND_TERMINATE 0x00100001
!define SYNCHRONIZE_TERMINATE_AND_QUERY 0x00101001
!define LCMAP_LOWERCASE 0x100
; What the Start-menu shortcut shares with the running Korvel, so that the
; taskbar counts both as one application.
!define APP_USER_MODEL_ID "app.korvel.desktop"
!define CLSID_ShellLink "{00021401-0000-0000-C000-000000000046}"
!define IID_IShellLinkW "{000214F9-0000-0000-C000-000000000046}"
!define IID_IPersistFile "{0000010B-0000-0000-C000-000000000046}"
!define IID_IPropertyStore "{886D8EEB-8CF2-4446-8D02-CDBA1DBDCF99}"
!define PKEY_AppUserModel_ID "{9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3}"
!define STILL_RUNNING_SETUP "Korvel is still running. Quit it from its tray icon, then run Setup again."
!define STILL_RUNNING_UNINSTALL "Korvel is still running. Quit it from its tray icon, then uninstall Korvel again."
; Exit status of a run that gave up, as NSIS reports an aborted one.
!define GAVE_UP 2
; Run as administrator, Setup would still install for the signed-in user (it
; trusts that user's registry for the folder) and start Korvel, its daemon
; and its shells with administrator rights.
!define ELEVATED_SETUP "Setup is running as administrator. Korvel is installed for you alone and must run with your own rights: run Setup again without $\"Run as administrator$\"."
!define TOKEN_QUERY 0x8
!define TOKEN_ELEVATION 20

Name "Korvel"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Korvel"
; An upgrade goes where the last install went, /D= or not.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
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

; The Loomstead folder the installed Korvel uses, and whether Setup quit a
; running Korvel (which it then starts again).
Var DataDir
Var QuitKorvel

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

!define MUI_WELCOMEPAGE_TEXT "Setup will install Korvel for you alone, in $INSTDIR. No administrator rights are needed.$\r$\n$\r$\nIf Korvel is running, Setup quits it first, which ends all its sessions, and starts it again at the end.$\r$\n$\r$\nClick Install to continue."
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\korvel.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start Korvel"
!insertmacro MUI_PAGE_FINISH

!define MUI_UNCONFIRMPAGE_TEXT_TOP "Korvel will be removed from $INSTDIR. If it is running, it is quit first, which ends all its sessions.$\r$\n$\r$\nYour sessions' data and the log in $DataDir are kept; delete that folder yourself if you no longer need them."
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

!macro FUNCTIONS un
; $0 in place, lower-cased as Korvel compares paths (the invariant locale's
; full mapping); unchanged if that fails.
Function ${un}LowerCase
  Exch $0
  Push $1
  Push $2
  System::Call 'kernel32::LCMapStringEx(w "", i ${LCMAP_LOWERCASE}, w r0, i -1, w .r1, i ${NSIS_MAX_STRLEN}, p 0, p 0, p 0) i .r2'
  ${If} $2 > 0
    StrCpy $0 $1
  ${EndIf}
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Sets $DataDir to the folder the Korvel installed in $INSTDIR keeps its
; data in, by Korvel's own rule: Loomstead beside the install folder when
; that lies in the user's profile, else in the local application data.
Function ${un}FindDataDir
  Push $0
  Push $1
  Push $2
  Push $3
  StrCpy $DataDir ""
  ; Korvel looks beside its daemon folder's parent, that is beside
  ; $INSTDIR, which has no parent when it is a drive's root.
  StrCpy $0 $INSTDIR 1 -1
  ${If} $0 != "\"
    ${GetParent} $INSTDIR $0
  ${Else}
    StrCpy $0 ""
  ${EndIf}
  ${If} $0 != ""
    StrCpy $0 "$0\Loomstead"
    ; The profile: USERPROFILE when it is a full path, else the known folder.
    ReadEnvStr $1 USERPROFILE
    StrCpy $2 $1 2 1
    ${If} $2 != ":\"
      StrCpy $2 $1 2
      ${If} $2 != "\\"
        StrCpy $1 $PROFILE
      ${EndIf}
    ${EndIf}
    ${If} $1 != ""
      Push $0
      Call ${un}LowerCase
      Pop $2
      Push $1
      Call ${un}LowerCase
      Pop $1
      ${Do}
        StrCpy $3 $1 1 -1
        ${If} $3 != "\"
          ${Break}
        ${EndIf}
        StrCpy $1 $1 -1
      ${Loop}
      ; Inside means equal to the profile or below it: a folder whose name
      ; merely begins with the profile's does not count.
      ${If} $2 S== $1
        StrCpy $DataDir $0
      ${Else}
        StrLen $3 "$1\"
        StrCpy $3 $2 $3
        ${If} $3 S== "$1\"
          StrCpy $DataDir $0
        ${EndIf}
      ${EndIf}
    ${EndIf}
  ${EndIf}
  ${If} $DataDir == ""
    ${If} $LOCALAPPDATA != ""
      StrCpy $DataDir "$LOCALAPPDATA\Loomstead"
    ${Else}
      ReadEnvStr $0 LOCALAPPDATA
      ${If} $0 != ""
        StrCpy $DataDir "$0\Loomstead"
      ${Else}
        StrCpy $DataDir "$PROFILE\AppData\Local\Loomstead"
      ${EndIf}
    ${EndIf}
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro FUNCTIONS ""
!insertmacro FUNCTIONS "un."

; Ends every running Korvel the way its Quit does, and a daemon left without
; its Korvel, after asking, unless silent. Korvel's files, and the node.exe
; it runs, cannot be replaced or removed while they run. Aborts, having
; changed nothing, when the user declines or a Korvel does not end; sets
; $QuitKorvel when it quit one.
!macro END_RUNNING_KORVEL un what still_running
Function ${un}EndRunningKorvel
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  StrCpy $3 0
  StrCpy $QuitKorvel 0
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
    StrCpy $QuitKorvel 1
    System::Call 'user32::GetWindowThreadProcessId(p r0, *i .r1)'
    System::Call 'kernel32::OpenProcess(i ${SYNCHRONIZE_AND_TERMINATE}, i 0, i r1) p .r2'
    SendMessage $0 ${WM_COMMAND} ${QUIT_COMMAND} 0 /TIMEOUT=5000
    ${If} $2 != 0
      System::Call 'kernel32::WaitForSingleObject(p r2, i ${QUIT_WAIT_MS}) i .r1'
      ${If} $1 != 0
        DetailPrint "Korvel did not quit in time; ending it"
        System::Call 'kernel32::TerminateProcess(p r2, i 1)'
        System::Call 'kernel32::WaitForSingleObject(p r2, i ${END_WAIT_MS})'
      ${EndIf}
      System::Call 'kernel32::CloseHandle(p r2)'
    ${Else}
      ; A Korvel that cannot be opened (it runs elevated) can only be
      ; watched: its window goes when it has quit.
      StrCpy $4 0
      ${Do}
        System::Call 'user32::IsWindow(p r0) i .r1'
        ${If} $1 == 0
        ${OrIf} $4 >= ${QUIT_WAIT_MS}
          ${Break}
        ${EndIf}
        Sleep ${POLL_MS}
        IntOp $4 $4 + ${POLL_MS}
      ${Loop}
    ${EndIf}
    ; The same window still there: this Korvel did not end, and nothing
    ; more can be done about it from here.
    System::Call 'user32::IsWindow(p r0) i .r1'
    ${If} $1 != 0
      DetailPrint "${still_running}"
      MessageBox MB_OK|MB_ICONSTOP "${still_running}" /SD IDOK
      SetErrorLevel ${GAVE_UP}
      Abort "${still_running}"
    ${EndIf}
  ${Loop}

  ; A daemon left running by a Korvel that ended abnormally still holds
  ; daemon\node.exe. There is no Korvel to ask it to shut down, so it is
  ; ended as Korvel's own quit ends a daemon that does not stop: by the
  ; process id in daemon.pid, and only when that process is our node.exe.
  ClearErrors
  FileOpen $0 "$DataDir\daemon.pid" r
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
        System::Call 'kernel32::WaitForSingleObject(p r2, i ${END_WAIT_MS})'
      ${EndIf}
    ${EndIf}
    ${If} $2 != 0
      System::Call 'kernel32::CloseHandle(p r2)'
    ${EndIf}
  ${EndIf}
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro END_RUNNING_KORVEL "" "Setup" "${STILL_RUNNING_SETUP}"
!insertmacro END_RUNNING_KORVEL "un." "the uninstaller" "${STILL_RUNNING_UNINSTALL}"

; Gives the shortcut in $0 Korvel's application user model id, so that the
; taskbar groups the running Korvel with the Start-menu entry. A failure
; only costs that grouping.
Function SetShortcutAppId
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  Push $7
  System::Call 'ole32::CoCreateInstance(g "${CLSID_ShellLink}", p 0, i 1, g "${IID_IShellLinkW}", *p .r1) i .r2'
  ${If} $2 == 0
    ; IUnknown::QueryInterface (0) for the shortcut's file and its properties.
    System::Call '$1->0(g "${IID_IPersistFile}", *p .r3) i .r2'
    ${If} $2 == 0
      ; IPersistFile::Load (5), read and write.
      System::Call '$3->5(w r0, i 2) i .r2'
      ${If} $2 == 0
        System::Call '$1->0(g "${IID_IPropertyStore}", *p .r4) i .r2'
        ${If} $2 == 0
          ; A PROPERTYKEY, and a PROPVARIANT of type VT_LPWSTR (31) whose
          ; text follows the 8 bytes of type and reserved words.
          System::Call '*(g "${PKEY_AppUserModel_ID}", i 5) p .r5'
          System::Call '*(&w64 "${APP_USER_MODEL_ID}") p .r6'
          System::Call '*(&i2 31, &i2 0, &i2 0, &i2 0, p r6, p 0) p .r7'
          ; IPropertyStore::SetValue (6) and Commit (7), IPersistFile::Save (6).
          System::Call '$4->6(p r5, p r7) i .r2'
          ${If} $2 == 0
            System::Call '$4->7() i .r2'
          ${EndIf}
          ${If} $2 == 0
            System::Call '$3->6(w r0, i 1) i .r2'
          ${EndIf}
          ${If} $2 != 0
            DetailPrint "Could not give the shortcut Korvel's application id (error $2)"
          ${EndIf}
          System::Free $7
          System::Free $6
          System::Free $5
          System::Call '$4->2()'
        ${EndIf}
      ${EndIf}
      System::Call '$3->2()'
    ${EndIf}
    System::Call '$1->2()'
  ${EndIf}
  Pop $7
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
FunctionEnd

Section "Korvel"
  SetShellVarContext current
  Call FindDataDir
  Call EndRunningKorvel

  !include "${STAGE}/install_files.nsh"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\Korvel.lnk" "$INSTDIR\korvel.exe" "" "$INSTDIR\korvel.exe" 0
  Push $0
  StrCpy $0 "$SMPROGRAMS\Korvel.lnk"
  Call SetShortcutAppId
  Pop $0

  ; Apps & features, for this user; InstallLocation is also what the next
  ; Setup installs into.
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

  ; The Korvel Setup quit comes back as it was: in the tray.
  ${If} $QuitKorvel == 1
    DetailPrint "Starting Korvel again"
    Exec '"$INSTDIR\korvel.exe" --autostarted'
  ${EndIf}
SectionEnd

; Refuses to go on with an elevated token: one that runs with the
; Administrators group in force, from "Run as administrator" or an account
; without User Account Control.
Function .onInit
  Push $0
  Push $1
  Push $2
  StrCpy $2 0
  System::Call 'advapi32::OpenProcessToken(p -1, i ${TOKEN_QUERY}, *p .r0) i .r1'
  ${If} $1 != 0
    System::Call 'advapi32::GetTokenInformation(p r0, i ${TOKEN_ELEVATION}, *i 0 r2, i 4, *i .r1) i .r1'
    ${If} $1 == 0
      StrCpy $2 0
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r0)'
  ${EndIf}
  ${If} $2 != 0
    MessageBox MB_OK|MB_ICONSTOP "${ELEVATED_SETUP}" /SD IDOK
    SetErrorLevel ${GAVE_UP}
    Quit
  ${EndIf}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

Function un.onInit
  SetShellVarContext current
  Call un.FindDataDir
FunctionEnd

Section "Uninstall"
  SetShellVarContext current
  Call un.EndRunningKorvel

  ; The program's files first: a file still in use (another session's
  ; Korvel, a daemon Korvel no longer knows of) stays, and then so do the
  ; uninstaller and its Apps & features entry, to finish the job later.
  Push $0
  Push $1
  Push $2
  StrCpy $1 ""
  !include "${STAGE}/uninstall_files.nsh"
  ; Folders only when empty: a file of the user's keeps its folder.
  !include "${STAGE}/uninstall_dirs.nsh"
  Delete "$SMPROGRAMS\Korvel.lnk"
  ; The login entry Korvel writes names the copy that ran last; one that
  ; names another copy (the portable zip's, say) is that copy's.
  ReadRegStr $0 HKCU "${RUN_KEY}" "Korvel"
  StrLen $2 '"$INSTDIR\'
  StrCpy $0 $0 $2
  ${If} $0 == '"$INSTDIR\'
    DeleteRegValue HKCU "${RUN_KEY}" "Korvel"
  ${EndIf}

  ${If} $1 == ""
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    DetailPrint "Kept your sessions' data and the log in $DataDir."
  ${Else}
    DetailPrint "Could not remove, in use:$1"
    MessageBox MB_OK|MB_ICONEXCLAMATION "Some of Korvel's files are in use and were not removed:$1$\r$\n$\r$\nClose what uses them, or restart Windows, then uninstall Korvel again from Apps & features." /SD IDOK
    SetErrorLevel ${GAVE_UP}
  ${EndIf}
  Pop $2
  Pop $1
  Pop $0
SectionEnd
