#pragma once
// Identifiers of the Windows program's resources (quarnel.rc) and of its windows'
// controls. Read by the resource compiler too: defines only.

#define IDI_QUARNEL 1
#define IDB_MODEM_CONNECTED 101
#define IDB_MODEM_DISCONNECTED 102
#define IDB_HADREL_LOGO 103

// The main window's controls: 1000 + their place in FormControl.
#define IDC_FORM_FIRST 1000
// The dialogs' controls.
#define IDC_DIALOG_OK 1 /* IDOK: Enter */
#define IDC_DIALOG_CANCEL 2 /* IDCANCEL: Esc */
#define IDC_DIALOG_MEMO 2001
#define IDC_DIALOG_CHECK 2002
#define IDC_DIALOG_LABEL 2003
#define IDC_DIALOG_COMBO 2004
#define IDC_DIALOG_ICON 2005
#define IDC_DIALOG_NO 2006
#define IDC_SPLASH_PRODUCT 2101
#define IDC_SPLASH_RELEASE 2102
#define IDC_SPLASH_MAKER 2103
#define IDC_SPLASH_RIGHTS 2104
