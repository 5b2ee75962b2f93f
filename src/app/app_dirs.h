// Where the program keeps its files: the per-user application folder and the configuration file.
#pragma once

#include <filesystem>

namespace norvane {

// LOCALAPPDATA, else APPDATA (each when set and valid Unicode; empty counts as set), else the
// platform's fallback base, joined with "Norvane". Computing the path creates nothing.
std::filesystem::path app_data_dir();

// app_data_dir() / "logs", the folder of the daily log files. Creates nothing.
std::filesystem::path logs_dir();

// app_data_dir() / "norvane_mcp_cli.json".
std::filesystem::path config_file_path();

}  // namespace norvane
