// In-game text translation. The game prints its Shift-JIS text by passing
// pointers to its own functions; at every dispatch an argument that points at
// a known string is redirected to a Shift-JIS rendering of its translation
// written below the guest stack. Fixed labels, messages and separators in RAM
// and pre-rendered glyphs in VRAM are patched in place, and text that has no
// translation yet can be captured for translators.
//
// Translations are TOML files in <project root>/translations/; the language
// is PSX_LANG when set, else the configured one. The dispatch and upload
// hooks are declared with their callers' other hooks (mods/dispatch_hooks.h,
// mods/gpu_hooks.h).
#pragma once

#include <atomic>

// True while translating or capturing. The dispatch trace tests it in line
// before it calls the hook, so that a run without translation pays one load
// and a branch per dispatch instead of a call into the hook.
extern std::atomic<bool> g_text_xlate_hook_on;

extern "C" {

// Once at start-up: the base folder (translations are read from its
// "translations" folder; null or empty keeps the folder) and the configured
// language (null or empty keeps the language); then loads the tables.
void text_xlate_init(const char* base_folder, const char* language);
// Selects a language (PSX_LANG still wins) and reloads when it changed.
void text_xlate_set_language(const char* code);
// The debug server's report for a command ("stats" when null): JSON text in
// `out` (NUL-terminated), its length as the result; 0 without a buffer.
int text_xlate_debug_json(const char* command, char* out, int size);

}
