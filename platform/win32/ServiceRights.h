#pragma once
// Who may command the services this program installs, as the control
// manager checks it: the security descriptor (SDDL) InstallService gives each
// new service, and the one the installer packages set with "sc sdset".
//
//   SYSTEM, Administrators   everything: start, stop, pause and continue,
//                            the custom codes 128..255, change, delete, rights
//   interactive users,       read the status and the configuration,
//   service accounts         interrogate, start
//   other authenticated      read the status and the configuration,
//   users (the network)      interrogate
//
// The custom codes (SERVICE_USER_DEFINED_CONTROL) are one right for all of
// 128..255, so they stay with administrators; what a user may ask of the
// agent (start a pass, stop it, reload) goes through its control file.
namespace nxr::platform::win32 {

inline constexpr const char* kServiceSecurity =
    "D:(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)"
    "(A;;CCLCSWRPLORC;;;IU)(A;;CCLCSWRPLORC;;;SU)(A;;CCLCSWLORC;;;AU)";

}  // namespace nxr::platform::win32
