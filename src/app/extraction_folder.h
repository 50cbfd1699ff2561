// Preparing the extraction folder, and moving it off removable media.
#pragma once

#include <cstdint>

// One attempt to make extraction_folder exist, be the current directory, be writable
// and have room.  Unless the package asks for the folder as given (ODES) or keep_name
// is set, an existing name gets "_" appended until it is new.  True on success.  With
// neither destination flag set every failure ends the run (a too small disk with exit
// code 112); otherwise false with the reason in buffer (1024 bytes), extraction_folder
// back to its name on entry and the initial directory current again.
bool prepare_extraction_folder(bool keep_name, const uint8_t* requirements, char* buffer);

// True when extraction_folder lies on a CD-ROM or a drive of unknown type.
bool folder_on_removable_drive();
// Makes extraction_folder "%TEMPDIR%\<package name>" and the run one that removes its
// files after the setup.
void move_folder_to_temp();
