#pragma once
#include <json/value.h>

#include <atomic>
#include <string>
#include <vector>

#include "console.h"

namespace qxr::site {

/// The embedded default site: the test kit's rectifier and Modbus slave on pseudo-terminal
/// pairs, its BACnet/IP device on 127.0.0.1, the I/O board, the four example plug-ins and a
/// built-in configuration with limits, levels, delays and report rules, driven through a
/// fixed script of scenes.
struct DemoOptions {
    bool quick = false;      ///< leave the communication-status scene out (about 17 s)
    int rounds = 0;          ///< 0: the script's own length
    double interval = 0.0;   ///< 0: the script's own interval
    std::string plugin_dir;  ///< where the example plug-ins are
    std::string work_dir;    ///< history file goes here
    /// An "uplink" section for the demo's site (null: none); its relative file names are
    /// resolved against uplink_dir and its spool lives in the demo's store.
    Json::Value uplink;
    std::string uplink_dir = ".";
    /// More observers of the demo's site (the tests' recorders).
    std::vector<class SiteObserver*> observers;
    /// The web console on 127.0.0.1 (taken: a free one); -1 none.
    int console_port = 8080;
    std::string console_password_file;  ///< operator password hash (qxr-site passwd); "" none
};

/// Runs the demo; 0 when every scene showed what it should, 1 otherwise (the account says
/// which), 2 when the demo could not be set up.
int RunDemo(const DemoOptions& options, Console& console, const std::atomic<bool>* stop);

/// The built-in site configuration with its placeholders (@RECTIFIER_PORT@, @METER_PORT@,
/// @BACNET_PORT@) in place; shown by --help and used by RunDemo.
std::string DemoSiteText(bool quick);

}  // namespace qxr::site
