package com.qex.zavel;

/** A Cprb of an older class file that lacks fields RmtReq.sendRequest reads and writes. */
public class Cprb {
    public int orvqparml;
    public int orvqdatal;
    public int orvrparml;
    public byte[] orvqparm = new byte[0];
    public byte[] orvserver = {'H', 'U', 'B', ' ', ' ', ' ', ' ', ' '};
    public int orvservnamlen = 8;
    public byte[] orvfunct = {'I', 'N'};
    public long orvretcode;
    public byte[] orvrparm = new byte[0];
    public byte[] orvrdata = new byte[0];

    /** RmtReq.sendRequest in mode 0 with this Cprb. */
    public static void main(String[] args) {
        RmtReq request = new RmtReq();
        try {
            System.out.println("cprb returned " + request.sendRequest());
        } catch (ZavelException e) {
            System.out.println("cprb " + e.result + " [" + e.getMessage() + "]");
        }
        System.out.println("cprb retcode " + Long.toHexString(request.cprb.orvretcode));
        System.exit(0);
    }
}
