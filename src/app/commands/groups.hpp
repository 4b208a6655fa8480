#pragma once
// One registration function per command group (src/app/commands/<group>.cpp); groups.cpp calls
// them all. Add a group: declare it here, add one line to register_all_commands.
namespace mvk::app {

class Dispatcher;

void register_app_commands(Dispatcher& d);      // app_info, settings_get, settings_set
void register_profile_commands(Dispatcher& d);  // profile_list, profile_save, profile_delete
void register_workspace_commands(Dispatcher& d);  // workspace_export, workspace_import

void register_terminal_commands(Dispatcher& d);      // ssh_connect, session_*, hostkey_respond, known_host_forget
void register_profile_test_command(Dispatcher& d);  // profile_test
void register_local_shell_commands(Dispatcher& d);  // shell_list, local_open
void register_connect_commands(Dispatcher& d);      // serial_list, serial_open, telnet_open
void register_recording_commands(Dispatcher& d);    // recording_list, recording_read
void register_zmodem_commands(Dispatcher& d);       // zmodem_upload, zmodem_cancel
void register_audit_commands(Dispatcher& d);        // audit_record, audit_list, audit_export
void register_approval_commands(Dispatcher& d);     // approval_*, approver_*
void register_multiexec_commands(Dispatcher& d);    // multiexec_run, multiexec_cancel
void register_monitor_commands(Dispatcher& d);      // host_stats
void register_container_commands(Dispatcher& d);    // containers_probe, containers_list, container_action, container_shell_command
void register_nettools_commands(Dispatcher& d);     // net_tool
void register_file_commands(Dispatcher& d);         // transfer_*, local_list, local_roots, sftp_*

void register_update_commands(Dispatcher& d);        // update_check, update_install

void register_all_commands(Dispatcher& d);

}  // namespace mvk::app
