// Symbol visibility for libExtensionMgr. Everything is hidden unless marked.
#pragma once

#define EXTMGR_EXPORT __attribute__((visibility("default")))
