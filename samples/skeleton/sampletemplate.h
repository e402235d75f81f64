// The pieces of the samples' dialog templates: the description every dialog starts from
// (extended form, so that each control carries its help context), the menu with the help and
// about items, and the build that gives each control of id 1000 or above its id as context.
#pragma once
#include <QString>
#include <vector>

#include "guitools/dialogs/dlgtemplate.h"

constexpr const char* SAMPLE_MENU = "SAMPLEMENU";

DialogDescription sampleDialogDescription(const QString& title, int16_t cx, int16_t cy);
std::vector<MenuItem> sampleMenu(const char* programName);
std::vector<uint8_t> sampleTemplateBuild(DialogDescription d);
// Items by text, shorter to write.
DialogItem sampleStatic(const char16_t* text, int16_t x, int16_t y, int16_t cx, int16_t cy);
DialogItem sampleGroup(const char16_t* text, int16_t x, int16_t y, int16_t cx, int16_t cy);
DialogItem sampleButton(const char16_t* text, uint32_t id, int16_t x, int16_t y, int16_t cx = 50, int16_t cy = 14);
DialogItem sampleEdit(uint32_t id, int16_t x, int16_t y, int16_t cx, int16_t cy = 12, uint32_t style = 0);
DialogItem sampleListView(uint32_t id, int16_t x, int16_t y, int16_t cx, int16_t cy);
