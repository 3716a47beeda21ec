// Anchor of the window library; window classes live beside it.
