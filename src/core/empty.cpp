// Keeps every package library non-empty while its sources are being written.
