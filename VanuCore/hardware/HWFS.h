// HWFS: a tiny file system in HardwareMemory blocks. Block 0 is the start block
// (version 1, magic 0x56414E55), blocks 1-42 hold the table of 126 entries
// (three of 17 bytes a block; entry 0 is the root "/"), every other block is a
// data block (type 3, next block u16, 56 data bytes). Failing operations give
// -1 with the code (HWFS_Error) in errno.
#pragma once
#include "VanuCore/Libs/Types.h"
#include "VanuCore/hardware/HardwareMemory.h"

constexpr int HWFS_EntryCount = 126;
constexpr int HWFS_HandleCount = 16;
constexpr int HWFS_TableBlocks = 42;
constexpr u16 HWFS_FirstDataBlock = 1 + HWFS_TableBlocks;  // 43
constexpr u32 HWFS_DataBytes = 56;                          // a data block's share of a file
constexpr u32 HWFS_EntryBytes = 17;
constexpr int HWFS_NameMax = 8;
constexpr u8 HWFS_Version = 1;
constexpr u32 HWFS_Magic = 0x56414E55;
constexpr u8 HWFS_BlockType_Data = 3;
constexpr size_t HWFS_BufferSize = 257;

enum HWFS_EntryType : u8 { HWFS_Type_Free = 0, HWFS_Type_Directory = 1, HWFS_Type_File = 2 };

enum HWFS_Error : int {
    HWFS_OK = 0,
    HWFS_GeneralError = 1,
    HWFS_OutOfTable = 2,
    HWFS_NoSuchFile = 3,
    HWFS_OutOfSpace = 4,
    HWFS_NameTooLong = 5,
    HWFS_InvalidMode = 6,
    HWFS_InvalidPath = 7,
    HWFS_InvalidParent = 8,
    HWFS_OutOfMemory = 9,
    HWFS_IOWriteError = 10,
    HWFS_IOReadError = 11,
    HWFS_UnknownVersion = 12,
    HWFS_WrongSanity = 13,
    HWFS_AlreadyOpen = 14,
    HWFS_InvalidOperation = 15,
    HWFS_InvalidBlockType = 16,
    HWFS_EndOfFile = 17,
    HWFS_StartOfFile = 18,
    HWFS_RootNotFound = 19,
    HWFS_TooManyFiles = 20,
    HWFS_IndexOutOfRange = 21,
};

struct HWFS_Entry {
    u8 type;         // HWFS_EntryType
    u16 parent;      // entry index
    u16 firstBlock;  // 0 none
    char name[HWFS_NameMax + 1];
    u32 size;        // bytes
};

struct HWFS_Handle {
    i32 entry;  // -1 free
    u8 isDirectory;
    u8 writable;
    u32 offset;
};

struct HWFS {
    HardwareMemory* memory;
    u8 version;
    u32 magic;
    HWFS_Entry entries[HWFS_EntryCount];
    HWFS_Handle handles[HWFS_HandleCount];
};

// Path texts are built here, valid until the next path call.
extern char g_HWFS_Buffer[HWFS_BufferSize];

const char* HWFS_Error_String(int code);

int HWFS_Initialize(HWFS* hwfs, HardwareMemory* memory);
int HWFS_InitializePtr(HardwareMemory* memory, HWFS** out);
// mode letters: "w" (new contents), "a" (append), "r", "d" (directory). A handle 0-15.
int HWFS_Open(HWFS* hwfs, const char* path, const char* mode);
int HWFS_Read(HWFS* hwfs, int handle, void* destination, u32 count);  // bytes copied
int HWFS_Write(HWFS* hwfs, int handle, const void* source, u32 length);  // 0
int HWFS_Close(HWFS* hwfs, int handle);
int HWFS_MakeDir(HWFS* hwfs, const char* path);
int HWFS_Format(HWFS* hwfs);
int HWFS_Seek(HWFS* hwfs, int handle, u32 delta);
int HWFS_Fill(HWFS* hwfs, int handle, u8 byte, u32 length);
int HWFS_Delete(HWFS* hwfs, int handle);
const char* HWFS_GetPath(HWFS* hwfs, int handle);        // null on a bad handle
const char* HWFS_GetParentPath(HWFS* hwfs, int handle);
const char* HWFS_GetName(HWFS* hwfs, int handle);
i64 HWFS_GetSize(HWFS* hwfs, int handle);    // -1 on a bad handle
i64 HWFS_GetOffset(HWFS* hwfs, int handle);
int HWFS_GetStartBlock(HWFS* hwfs, int handle);
int HWFS_IsRoot(HWFS* hwfs, int handle);     // 1, 0, or -1 on a bad handle
// Prints the tree below the handle's directory, then the table's counts.
int HWFS_LS(HWFS* hwfs, int handle);
int HWFS_TableList(HWFS* hwfs);
// The n-th block of the handle's chain (extended when allocate is 1): its number, or -1.
int HWFS_GetBlockByIndex(HWFS* hwfs, int handle, u32 n, u8 allocate);
u32 HWFS_GetBlockIndexByOffset(u32 offset);
void HWFS_Dispose(HWFS* hwfs);
void HWFS_DisposePtr(HWFS** hwfs);

// The interactive shell over a file system (started by nothing in the system; a
// tool for looking into a board's storage). Output goes to standard output.
constexpr int HWFS_GUI_MaxWords = 8;
constexpr size_t HWFS_GUI_WordMax = 64;

struct HWFS_GUI {
    HWFS* hwfs;
    int directory;  // handle of the current directory
    int file;       // handle of the open file, -1 none
};

// Opens the root as the current directory: 0, or -1 with code 19.
int HWFS_NewGUI(HWFS* hwfs, HWFS_GUI* gui);
// Splits a line at spaces, double quotes grouping words: the number of words
// (at most HWFS_GUI_MaxWords, each cut to HWFS_GUI_WordMax - 1 characters).
int HWFS_GUI_ParseWords(const char* line, char words[HWFS_GUI_MaxWords][HWFS_GUI_WordMax]);
// Runs one command line: 0 done, 1 quit, -1 failed (the failure is printed).
int HWFS_GUI_RunCommand(HWFS_GUI* gui, const char* line);
void HWFS_GUI_Dispose(HWFS_GUI* gui);
