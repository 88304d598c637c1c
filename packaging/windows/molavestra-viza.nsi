; Windows installer of MolavestraViza, per machine, built by the CMake target
; molavestra_installer (packaging/windows/CMakeLists.txt):
;
;   makensis -INPUTCHARSET UTF8 -DVERSION=0.1.0 -DPROGRAM_EXE=<molavestra-viza.exe>
;            -DFILES_NSH=<files.nsh> -DOUTFILE=<setup.exe> [-DCTL_EXE=<molavestra-ctl.exe>]
;            [-DLOADER_DLL=<WebView2Loader.dll>] [-DNOTICES=<THIRD-PARTY-NOTICES.txt>]
;            [-DSIGN_SCRIPT=<sign-file.sh>] [-DWEBVIEW2_INSTALLER=<Evergreen Standalone Installer>]
;            molavestra-viza.nsi
;
; It installs the program beside bin\ (the write gateway, the server's configuration) and
; htdocs\ (the practice application and its seed database), as the program searches
; them, with a Start-menu shortcut for every user and an uninstaller. FILES_NSH lists the
; staged files (installer_files.cmake): the uninstaller removes those files and nothing
; else. The practice's data (ProgramData\MolavestraViza: base, backups, documents, logs)
; is the program's; neither the installer nor the uninstaller touches its files, but the
; installer makes its root and lets every account of the Users group modify it.
;
; A running program is asked to quit first (its own quit sequence, backup included,
; through `molavestra-viza.exe --quitter`); when it does not end, nothing is replaced or
; removed and the run fails (exit status 2).
;
; Silent: setup.exe /S [/D=C:\Dossier\MolavestraViza], Uninstall.exe /S; the registered
; QuietUninstallString ("Uninstall.exe" /S _?=<folder>) returns only once it is done.

Unicode true
; A 64-bit installer for a 64-bit program: Program Files and the registry's own view,
; with no WOW64 redirection.
Target amd64-unicode

!ifndef VERSION | PROGRAM_EXE | FILES_NSH | OUTFILE
  !error "VERSION, PROGRAM_EXE, FILES_NSH and OUTFILE must be defined (-D)"
!endif

!define PRODUCT "MolavestraViza"
!define PUBLISHER "Molavestra"
!define PROGRAM "molavestra-viza.exe"
!define UNINSTALLER "Uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define SHORTCUT_DIR "$SMPROGRAMS\${PRODUCT}"
!define SHORTCUT "${SHORTCUT_DIR}\${PRODUCT}.lnk"
; The Users group by its well-known SID, which every language of Windows knows.
!define USERS_SID "*S-1-5-32-545"
; Where the WebView2 runtime says it is installed, per machine (64-bit Windows: the
; 32-bit view) and per user: its version, "pv", neither empty nor 0.0.0.0.
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"

!include "${FILES_NSH}"
!include MUI2.nsh
!include nsDialogs.nsh

Name "${PRODUCT}"
OutFile "${OUTFILE}"
; Signed with the vendor's certificate when one is given: the installer once made, and
; the uninstaller it carries before it is packed.
!ifdef SIGN_SCRIPT
  !finalize 'bash "${SIGN_SCRIPT}" "%1"' = 0
  !uninstfinalize 'bash "${SIGN_SCRIPT}" "%1"' = 0
!endif
InstallDir "$PROGRAMFILES64\${PRODUCT}"
; A new version goes where the last one is.
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
; A file that cannot be written (the program still running) fails the installation
; instead of being skipped while a silent run reports success.
AllowSkipFiles off
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=1036 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1036 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1036 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1036 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1036 "FileDescription" "Installation de ${PRODUCT}"
VIAddVersionKey /LANG=1036 "LegalCopyright" "${PUBLISHER}"

!define MUI_ABORTWARNING
!define MUI_WELCOMEPAGE_TEXT "$(WelcomeText)"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
Page custom WebView2Page
!insertmacro MUI_PAGE_FINISH
!define MUI_UNCONFIRMPAGE_TEXT_TOP "$(DataKeptText)"
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "French"

; Our own texts, in French without accents.
LangString WelcomeText ${LANG_FRENCH} "Cet assistant installe ${PRODUCT} ${VERSION} pour tous les utilisateurs de cet ordinateur.$\r$\n$\r$\nLes donnees du cabinet (base, sauvegardes, documents) sont gardees dans $APPDATA\${PRODUCT} : une mise a jour ou une desinstallation n'y touche pas."
LangString DataKeptText ${LANG_FRENCH} "${PRODUCT} va etre desinstalle. Les donnees du cabinet (base, sauvegardes, documents, journaux) restent dans $APPDATA\${PRODUCT}."
LangString SectionName ${LANG_FRENCH} "${PRODUCT}"
LangString StillRunningText ${LANG_FRENCH} "${PRODUCT} est toujours ouvert et ne s'est pas ferme. Quittez-le depuis son icone (Quitter), sur chaque session ouverte, puis recommencez."
LangString RightsText ${LANG_FRENCH} "Impossible de donner aux utilisateurs le droit de modifier $APPDATA\${PRODUCT} (icacls : $0). Les autres comptes ne pourraient pas travailler dans la base."
LangString WebView2MissingText ${LANG_FRENCH} "MolavestraViza a besoin du composant Microsoft Edge WebView2 Runtime, qui n'est pas installe sur cet ordinateur.$\r$\n$\r$\nInstallez Microsoft Edge WebView2 Runtime (gratuit, sur https://developer.microsoft.com/microsoft-edge/webview2/, version Evergreen), puis lancez MolavestraViza."
LangString WebView2Title ${LANG_FRENCH} "Composant WebView2 manquant"
LangString WebView2Subtitle ${LANG_FRENCH} "Un composant de Microsoft doit encore etre installe."
LangString InDataRootText ${LANG_FRENCH} "Le programme ne peut pas etre installe dans le dossier des donnees du cabinet ($APPDATA\${PRODUCT}), que tous les utilisateurs peuvent modifier. Choisissez un autre dossier."

; $APPDATA and $SMPROGRAMS name the folders of all users (ProgramData), in the texts too.
Function .onInit
  SetShellVarContext all
FunctionEnd

Function un.onInit
  SetShellVarContext all
FunctionEnd

; The program asks the one running in this session to quit as from its tray and waits
; for it (a minute at most). Asked only when one runs here (its hidden window is there):
; an older program that knows no --quitter would otherwise start, elevated, and never end.
!macro MV_QUIT_RUNNING_PROGRAM
  FindWindow $0 "MolavestraVizaShell"
  IntCmp $0 0 mv_not_running
  IfFileExists "$INSTDIR\${PROGRAM}" 0 mv_not_running
    ClearErrors
    ExecWait '"$INSTDIR\${PROGRAM}" --quitter' $0
    IfErrors mv_not_running
    IntCmp $0 0 mv_not_running
      MessageBox MB_OK|MB_ICONSTOP "$(StillRunningText)" /SD IDOK
      SetErrorLevel 2
      Quit
  mv_not_running:
!macroend

; Everything the Users group may modify: the data root and what it already holds, so a
; reinstall repairs a tree made by one account. /L: a link planted in the tree is changed
; itself, its target is not.
!macro MV_GRANT_DATA_ROOT
  CreateDirectory "$APPDATA\${PRODUCT}"
  nsExec::ExecToLog '"$SYSDIR\icacls.exe" "$APPDATA\${PRODUCT}" /grant ${USERS_SID}:(OI)(CI)M /T /L'
  Pop $0
  StrCmp $0 "0" mv_granted
    MessageBox MB_OK|MB_ICONSTOP "$(RightsText)" /SD IDOK
    SetErrorLevel 2
    Quit
  mv_granted:
!macroend

;---- The WebView2 runtime ------------------------------------------------------------
; Pushes 1 when the runtime is installed for the machine or for this user, else 0.
Function WebView2Present
  Push $0
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\${WEBVIEW2_CLIENT}" "pv"
  StrCmp $0 "" 0 +2
    ReadRegStr $0 HKLM "SOFTWARE\${WEBVIEW2_CLIENT}" "pv"
  StrCmp $0 "" 0 +2
    ReadRegStr $0 HKCU "Software\${WEBVIEW2_CLIENT}" "pv"
  StrCmp $0 "" absent
  StrCmp $0 "0.0.0.0" absent
    Pop $0
    Push 1
    Return
  absent:
    Pop $0
    Push 0
FunctionEnd

; Without the runtime, the vendor's Evergreen Standalone Installer, when one is packed,
; installs it silently for the machine. A failure of it does not fail this installation:
; the page below, and the program itself, say what is missing.
!macro MV_WEBVIEW2_RUNTIME
  Call WebView2Present
  Pop $1
  StrCmp $1 "1" mv_webview2_done
!ifdef WEBVIEW2_INSTALLER
  InitPluginsDir
  File "/oname=$PLUGINSDIR\MicrosoftEdgeWebView2RuntimeInstaller.exe" "${WEBVIEW2_INSTALLER}"
  ExecWait '"$PLUGINSDIR\MicrosoftEdgeWebView2RuntimeInstaller.exe" /silent /install' $1
  Delete "$PLUGINSDIR\MicrosoftEdgeWebView2RuntimeInstaller.exe"
!endif
  mv_webview2_done:
!macroend

; Shown only when the runtime is still missing after the installation.
Function WebView2Page
  Call WebView2Present
  Pop $1
  StrCmp $1 "1" 0 +2
    Abort
  !insertmacro MUI_HEADER_TEXT "$(WebView2Title)" "$(WebView2Subtitle)"
  nsDialogs::Create 1018
  Pop $1
  StrCmp $1 "error" 0 +2
    Abort
  ${NSD_CreateLabel} 0 0 100% 100% "$(WebView2MissingText)"
  Pop $1
  nsDialogs::Show
FunctionEnd

; The data root is writable by every user: a program there could be replaced by anyone
; and then run by the next elevated installer.
Function .onVerifyInstDir
  Call InstallInDataRoot
  Pop $1
  StrCmp $1 "1" 0 elsewhere
    Abort
  elsewhere:
FunctionEnd

Function InstallInDataRoot
  Push $2
  Push $3
  StrLen $2 "$APPDATA\${PRODUCT}"
  StrCpy $3 "$INSTDIR" $2
  StrCmp $3 "$APPDATA\${PRODUCT}" 0 no
    StrCpy $3 "$INSTDIR" 1 $2
    StrCmp $3 "" yes
    StrCmp $3 "\" yes no
  yes:
    Pop $3
    Pop $2
    Push 1
    Return
  no:
    Pop $3
    Pop $2
    Push 0
FunctionEnd

Section "$(SectionName)" SectionMain
  SectionIn RO
  Call InstallInDataRoot
  Pop $1
  StrCmp $1 "1" 0 elsewhere
    MessageBox MB_OK|MB_ICONSTOP "$(InDataRootText)" /SD IDOK
    SetErrorLevel 2
    Quit
  elsewhere:
  !insertmacro MV_QUIT_RUNNING_PROGRAM
  !insertmacro MV_GRANT_DATA_ROOT
  SetOutPath "$INSTDIR"
  File "/oname=${PROGRAM}" "${PROGRAM_EXE}"
!ifdef CTL_EXE
  File "/oname=molavestra-ctl.exe" "${CTL_EXE}"
!endif
  ; The program loads the webview runtime through the loader beside it.
!ifdef LOADER_DLL
  File "/oname=WebView2Loader.dll" "${LOADER_DLL}"
!endif
!ifdef NOTICES
  File "/oname=THIRD-PARTY-NOTICES.txt" "${NOTICES}"
!endif
  !insertmacro MV_INSTALL_FILES
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  ; The shortcut's working folder is the last output folder: the installation's.
  SetOutPath "$INSTDIR"
  CreateDirectory "${SHORTCUT_DIR}"
  CreateShortcut "${SHORTCUT}" "$INSTDIR\${PROGRAM}" "" "$INSTDIR\${PROGRAM}" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${PROGRAM}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  ; _?= keeps the uninstaller in place rather than handing over to a copy of itself and
  ; returning at once: a script or a deployment tool that runs this waits for the end.
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S _?=$INSTDIR'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ; In KiB, for "Programs and Features": what this section installs.
  SectionGetSize ${SectionMain} $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0

  !insertmacro MV_WEBVIEW2_RUNTIME
SectionEnd

; Exactly what the section above wrote, file by file; a folder goes only when it is
; empty, so the installation folder stays when someone put files of their own in it.
Section "Uninstall"
  !insertmacro MV_QUIT_RUNNING_PROGRAM
  Delete "${SHORTCUT}"
  RMDir "${SHORTCUT_DIR}"
  !insertmacro MV_UNINSTALL_FILES
  Delete "$INSTDIR\${PROGRAM}"
!ifdef CTL_EXE
  Delete "$INSTDIR\molavestra-ctl.exe"
!endif
!ifdef LOADER_DLL
  Delete "$INSTDIR\WebView2Loader.dll"
!endif
!ifdef NOTICES
  Delete "$INSTDIR\THIRD-PARTY-NOTICES.txt"
!endif
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; Run in place (_?=, the quiet uninstall), the uninstaller cannot delete itself while
  ; it runs: Windows removes it, and the folder when empty, at the next start.
  StrCmp "$EXEDIR" "$INSTDIR" 0 copy
    Delete /REBOOTOK "$INSTDIR\${UNINSTALLER}"
    RMDir /REBOOTOK "$INSTDIR"
    Goto done
  copy:
    Delete "$INSTDIR\${UNINSTALLER}"
    RMDir "$INSTDIR"
  done:
SectionEnd
