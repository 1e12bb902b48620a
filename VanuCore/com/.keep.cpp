// Keeps the archive non-empty while the folder has no sources yet.
