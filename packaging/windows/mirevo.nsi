; The installer of Mirevo for one Windows user, built with makensis (NSIS 3):
;   makensis -DVERSION=1.1.0 -DPKG=<staged folder> [-DOUTFILE=<setup.exe>] mirevo.nsi
; PKG holds mirevo.exe and frontend/dist-commercial/; scripts/package-windows
; calls this. Give absolute paths: makensis works in this script's folder.
;
; No administrator rights: the program goes to %LOCALAPPDATA%\Programs\Mirevo
; and its uninstaller is registered for this user only. The data folder,
; %LOCALAPPDATA%\Mirevo, is never touched: not by an update, not by the
; uninstaller. Neither is anything else in the program folder that the
; installer did not put there (a .env, for one).
;
; Command line, also for silent use (/S):
;   /STARTUP=1 | /STARTUP=0  start Mirevo when Windows starts, or not. Without
;       it: on for a first install; an update keeps what the installed copy
;       has (whether its Startup shortcut is there).
;   /D=<folder>  another program folder; last on the line and unquoted.
; A running Mirevo is stopped first, as its Quit does, and after a silent
; update started again. Exit codes: 0 done, 1 cancelled, 2 stopped with an
; error (Mirevo could not be stopped, a wrong option).
; The uninstaller ("uninstall.exe" in the program folder) takes /S as well.

Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma

!ifndef VERSION
  !error "Give the version: makensis -DVERSION=1.1.0 -DPKG=<folder> mirevo.nsi"
!endif
!ifndef PKG
  !error "Give the staged program folder: -DPKG=<folder with mirevo.exe and frontend/dist-commercial>"
!endif
!ifndef OUTFILE
  !define OUTFILE "Mirevo-Setup-${VERSION}.exe"
!endif

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Mirevo"
; The running program's hidden window and its Quit command: WINDOW_CLASS and
; COMMAND_QUIT in src/platform/background_ui.h.
!define WINDOW_CLASS "MirevoBackgroundWindow"
!define COMMAND_QUIT 103
; How long a running copy may take to stop before the user is asked, in
; quarter seconds.
!define STOP_WAIT_QUARTERS 120

!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "MUI2.nsh"
!include "Sections.nsh"
!include "WinMessages.nsh"

Name "Mirevo"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\Mirevo"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "Mirevo ${VERSION}"

Var WasRunning

!define MUI_ICON "${__FILEDIR__}/mirevo.ico"
!define MUI_UNICON "${__FILEDIR__}/mirevo.ico"
!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\mirevo.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start Mirevo now"
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "Mirevo"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "Mirevo"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "Mirevo Setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "Copyright Mirevo"

; Stops a running Mirevo as its Quit does: it closes its window once the
; service has closed. Then waits until the program file is free too, which
; also covers a copy without the icon. Asks the user after a while; a silent
; run gives up with exit code 2.
!macro STOP_MIREVO un
Function ${un}StopMirevo
  FindWindow $0 "${WINDOW_CLASS}"
  ${If} $0 <> 0
    StrCpy $WasRunning 1
    DetailPrint "Stopping Mirevo"
    SendMessage $0 ${WM_COMMAND} ${COMMAND_QUIT} 0 /TIMEOUT=5000
  ${EndIf}
  StrCpy $1 0
  ${Do}
    FindWindow $0 "${WINDOW_CLASS}"
    ${If} $0 = 0
      ${IfNot} ${FileExists} "$INSTDIR\mirevo.exe"
        ${Break}
      ${EndIf}
      ClearErrors
      FileOpen $2 "$INSTDIR\mirevo.exe" a
      ${IfNot} ${Errors}
        FileClose $2
        ${Break}
      ${EndIf}
    ${EndIf}
    IntOp $1 $1 + 1
    ${If} $1 >= ${STOP_WAIT_QUARTERS}
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
        "Mirevo is still running. Right-click its icon in the notification area, choose Quit, then click Retry." \
        /SD IDCANCEL IDRETRY retry
      SetErrorLevel 2
      Quit
      retry:
      StrCpy $1 0
    ${EndIf}
    Sleep 250
  ${Loop}
FunctionEnd
!macroend
!insertmacro STOP_MIREVO ""
!insertmacro STOP_MIREVO "un."

Section "Mirevo" SEC_PROGRAM
  SectionIn RO
  Call StopMirevo
  SetOutPath "$INSTDIR"
  File "${PKG}/mirevo.exe"
  ; Replaced whole, so that no file of an earlier version's front end stays.
  RMDir /r "$INSTDIR\frontend\dist-commercial"
  SetOutPath "$INSTDIR\frontend"
  File /r "${PKG}/frontend/dist-commercial"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\Mirevo.lnk" "$INSTDIR\mirevo.exe"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Mirevo"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Mirevo"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\mirevo.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "Start Mirevo when Windows starts" SEC_STARTUP
  CreateShortcut "$SMSTARTUP\Mirevo.lnk" "$INSTDIR\mirevo.exe"
SectionEnd

Section "-Not with Windows"
  ${IfNot} ${SectionIsSelected} ${SEC_STARTUP}
    Delete "$SMSTARTUP\Mirevo.lnk"
  ${EndIf}
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SEC_PROGRAM} \
    "The kitchen display. Its data (settings, tickets, the Square connection) stays in $LOCALAPPDATA\Mirevo."
  !insertmacro MUI_DESCRIPTION_TEXT ${SEC_STARTUP} \
    "Starts Mirevo in the background when you sign in to Windows, so the kitchen display is ready with the PC."
!insertmacro MUI_FUNCTION_DESCRIPTION_END

Function .onInit
  StrCpy $WasRunning 0
  ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 != ""
  ${AndIfNot} ${FileExists} "$SMSTARTUP\Mirevo.lnk"
    !insertmacro UnselectSection ${SEC_STARTUP}
  ${EndIf}
  ${GetParameters} $1
  ClearErrors
  ${GetOptions} $1 "/STARTUP=" $2
  ${IfNot} ${Errors}
    ${If} $2 == "1"
      !insertmacro SelectSection ${SEC_STARTUP}
    ${ElseIf} $2 == "0"
      !insertmacro UnselectSection ${SEC_STARTUP}
    ${Else}
      MessageBox MB_OK|MB_ICONSTOP "/STARTUP= takes 1 (start Mirevo when Windows starts) or 0 (do not)." /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${EndIf}
FunctionEnd

; The finish page offers the start; a silent update starts again what it stopped.
Function .onInstSuccess
  ${If} ${Silent}
  ${AndIf} $WasRunning = 1
    Exec '"$INSTDIR\mirevo.exe"'
  ${EndIf}
FunctionEnd

Section "Uninstall"
  StrCpy $WasRunning 0
  Call un.StopMirevo
  Delete "$SMPROGRAMS\Mirevo.lnk"
  Delete "$SMSTARTUP\Mirevo.lnk"
  ; Only what the installer put there; the folder goes once it is empty.
  Delete "$INSTDIR\mirevo.exe"
  RMDir /r "$INSTDIR\frontend\dist-commercial"
  RMDir "$INSTDIR\frontend"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
