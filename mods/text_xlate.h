// In-game text translation: the language the translator shows, and its
// set-up from the game's project folder.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "config/runtime_config.h"

// Reads the translations of the game's languages below its project root.
void text_xlate_init(const std::filesystem::path& project_root,
                     const std::vector<QuarrinV4::RuntimeConfig::LanguageOption>& languages,
                     const std::string& default_language);

extern "C" {

void text_xlate_set_language(const char* code);

}
