package com.qex.zavel;

/** What the bridge throws: the text of what failed, and the result the call returned. */
public class ZavelException extends RuntimeException {
    public final int result;

    public ZavelException(String text, int result) {
        super(text);
        this.result = result;
    }
}
