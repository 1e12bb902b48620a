// The shared scratch text: text results of several helpers land here and stay
// valid only until the next call of any of them, so callers copy what they keep.
#pragma once

extern char g_StringBuffer[4096];
