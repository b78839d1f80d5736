// The identity record beside every module image the programs save (rescue images, backups):
// whose module the image is (kind, module ID, serial, crate and slot) and in what state it
// was taken, so that the journal finds a module's images wherever the module now sits and a
// file can say whether it holds a module's own data or a half-written state. The record is
// a small JSON file named after the image with ".json" added; the image stays a plain flash
// image, and an image without a record (an earlier version's) is still read.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "firmware/module_kinds.h"

// Where the serial in an image came from.
constexpr const char SERIAL_FROM_MODULE[] = "module";       // the module's valid block
constexpr const char SERIAL_FROM_IMAGE[] = "rescue image";  // an image that waited for it
constexpr const char SERIAL_FROM_FILE[] = "firmware file";  // the module had no valid block

// The state of the module an image was taken from.
constexpr const char STATE_RESCUE[] = "rescue image";  // the image about to be written
constexpr const char STATE_WHOLE[] = "whole";          // a module that no rescue image waited for
constexpr const char STATE_INTERRUPTED[] = "interrupted";  // an unfinished update's module

struct ImageRecord {
    std::string kind;
    uint32_t module_id = 0;
    std::string serial;       // printable text of the serial field
    std::string serial_from;  // a SERIAL_FROM_* text
    std::string crate;        // printable
    int slot = 0;
    std::string taken;                        // UTC time, YYYYMMDDTHHMMSSZ
    std::string state;                        // a STATE_* text
    std::vector<std::string> waiting_images;  // interrupted: the images that waited then
    long writer = 0;  // rescue image: the process of the run that saved it (0: not recorded)
    // A backup's own: the run that took it ("" none), and the digest (hex) and size of its
    // bytes ("" and 0 in a record of an earlier version), so that a changed file is known.
    std::string run;
    std::string sha256;
    uint32_t size = 0;
};

// The record of `image` (`length` bytes of firmware of `kind`) saved for crate `crate_serial`,
// slot `slot`, in state `state`; its serial is read from the image's block.
ImageRecord make_image_record(const ModuleKind &kind, const unsigned char *image,
                              const char *crate_serial, int slot, const char *serial_from,
                              const char *state);

// The file name of the record of image `image_name`: the name with ".json" added.
std::string record_file_name(const char *image_name);

// Saves the record of image `image_name` beside it in the open folder `dir`, durably
// (temporary name, sync, rename, folder sync); `replace` and `sync_folder` as
// write_file_durably. Returns 0, or -1 with errno set.
int save_image_record(int dir, const char *image_name, const ImageRecord &record, bool replace,
                      bool sync_folder = true);

// Reads the record beside the image at `image_path`. Returns false when there is none or it
// cannot be read as one (the image is then an earlier version's, of unknown state).
bool read_image_record(const char *image_path, ImageRecord *record);

// Reads the record beside the image `image_name` of the open folder `dir`, as
// read_image_record does: for a folder of many images, without walking its path each time.
bool read_image_record_at(int dir, const char *image_name, ImageRecord *record);

// How save_module_image names its file.
enum class SaveName {
    new_name,       // a taken name draws the next free one ("-2", "-3"...)
    keep_existing,  // a taken name fails with EEXIST
    replace,        // a taken name is replaced
};

// Saves `length` bytes of a module's flash as `name` (of `size` bytes, updated to the name
// written) in the open folder `dir`, and its record beside it, each durably. Returns 0, or -1
// with errno set and no new image left without its record. Without `sync_folder` both files'
// data are synced but not their names: the caller that saves several syncs the folder once,
// and only then counts them saved (forget_module_image when that sync fails).
int save_module_image(int dir, char *name, uint32_t size, const unsigned char *image,
                      uint32_t length, const ImageRecord &record, SaveName how,
                      bool sync_folder = true);

// Removes image `name` and its record from `dir`: a new image whose folder could not be
// synced, so that nobody counts on it.
void forget_module_image(int dir, const char *name);
