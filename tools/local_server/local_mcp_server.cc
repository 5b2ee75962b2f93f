// Placeholder until the local server lands.
