// Placeholders for the front end's services until they are built.
