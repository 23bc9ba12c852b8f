// The last steps of reading a manifest: the change tables "patch",
// "overlay", "plugin" and "derived_disc", validated so that a plan can
// apply them without checking again (each patch fits its target and guard,
// encoded option values fit their bytes, sparse fields never share a byte,
// overlay payloads match their digests).
#pragma once
#include "mods/mod_manifest.h"

class TomlValue;

namespace TarnwheelV4 {

// Appends to package.patches, overlays, plugins and derived_discs; the first
// broken rule throws ModManifestError (TOML shape errors throw TomlError).
void mod_manifest_read_changes(const TomlValue& doc, ModPackage& package, bool feature_style);

}  // namespace TarnwheelV4
