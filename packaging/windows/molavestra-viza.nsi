; Windows installer of MolavestraViza, per machine, built by the CMake target
; molavestra_installer (packaging/windows/CMakeLists.txt):
;
;   makensis -INPUTCHARSET UTF8 -DVERSION=0.1.0 -DPROGRAM_EXE=<molavestra-viza.exe>
;            -DFILES_NSH=<files.nsh> -DOUTFILE=<setup.exe> [-DCTL_EXE=<molavestra-ctl.exe>]
;            [-DLOADER_DLL=<WebView2Loader.dll>]
;            molavestra-viza.nsi
;
; It installs the program beside bin\ (the write gateway, the server's configuration) and
; htdocs\ (the practice application and its seed database), as the program searches
; them, with a Start-menu shortcut for every user and an uninstaller. FILES_NSH lists the
; staged files (installer_files.cmake): the uninstaller removes those files and nothing
; else. The practice's data (ProgramData\MolavestraViza: base, backups, documents, logs)
; is the program's; neither the installer nor the uninstaller touches it.
;
; Silent: setup.exe /S [/D=C:\Dossier\MolavestraViza], Uninstall.exe /S.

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

!include "${FILES_NSH}"
!include MUI2.nsh

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
; A new version goes where the last one is.
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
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
!insertmacro MUI_PAGE_FINISH
!define MUI_UNCONFIRMPAGE_TEXT_TOP "$(DataKeptText)"
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "French"

; Our own texts, in French without accents.
LangString WelcomeText ${LANG_FRENCH} "Cet assistant installe ${PRODUCT} ${VERSION} pour tous les utilisateurs de cet ordinateur.$\r$\n$\r$\nLes donnees du cabinet (base, sauvegardes, documents) sont gardees dans $APPDATA\${PRODUCT} : une mise a jour ou une desinstallation n'y touche pas."
LangString DataKeptText ${LANG_FRENCH} "${PRODUCT} va etre desinstalle. Les donnees du cabinet (base, sauvegardes, documents, journaux) restent dans $APPDATA\${PRODUCT}."
LangString SectionName ${LANG_FRENCH} "${PRODUCT}"

; $APPDATA and $SMPROGRAMS name the folders of all users (ProgramData), in the texts too.
Function .onInit
  SetShellVarContext all
FunctionEnd

Function un.onInit
  SetShellVarContext all
FunctionEnd

Section "$(SectionName)" SectionMain
  SectionIn RO
  SetOutPath "$INSTDIR"
  File "/oname=${PROGRAM}" "${PROGRAM_EXE}"
!ifdef CTL_EXE
  File "/oname=molavestra-ctl.exe" "${CTL_EXE}"
!endif
  ; The program loads the webview runtime through the loader beside it.
!ifdef LOADER_DLL
  File "/oname=WebView2Loader.dll" "${LOADER_DLL}"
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
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; Exactly what the section above wrote, file by file; a folder goes only when it is
; empty, so the installation folder stays when someone put files of their own in it.
Section "Uninstall"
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
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
