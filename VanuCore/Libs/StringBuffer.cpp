/*
 * Defines the storage of the shared text, zero-filled at program start.
 */
#include "VanuCore/Libs/StringBuffer.h"

char g_StringBuffer[4096];
