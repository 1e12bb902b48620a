# Reference sunrise and sunset table for SunTimes_test.cpp, from the NOAA solar
# calculator formulas (General Solar Position Calculations, zenith 90.833 degrees),
# refining the position at the event time; events are picked inside the UTC day.
# Run: python3 noaa_reference.py
import math, datetime
rad=math.radians; deg=math.degrees
def pos(jd):
    jc=(jd-2451545.0)/36525.0
    I=(280.46646+jc*(36000.76983+jc*0.0003032))%360
    J=357.52911+jc*(35999.05029-0.0001537*jc)
    K=0.016708634-jc*(0.000042037+0.0000001267*jc)
    L=math.sin(rad(J))*(1.914602-jc*(0.004817+0.000014*jc))+math.sin(rad(2*J))*(0.019993-0.000101*jc)+math.sin(rad(3*J))*0.000289
    P=I+L-0.00569-0.00478*math.sin(rad(125.04-1934.136*jc))
    Q=23+(26+((21.448-jc*(46.815+jc*(0.00059-jc*0.001813))))/60)/60
    R=Q+0.00256*math.cos(rad(125.04-1934.136*jc))
    decl=deg(math.asin(math.sin(rad(R))*math.sin(rad(P))))
    U=math.tan(rad(R/2))**2
    V=4*deg(U*math.sin(2*rad(I))-2*K*math.sin(rad(J))+4*K*U*math.sin(rad(J))*math.cos(2*rad(I))-0.5*U*U*math.sin(4*rad(I))-1.25*K*K*math.sin(2*rad(J)))
    return decl,V
def jd_of(dt): return dt.timestamp()/86400.0+2440587.5
def event(date, lat, lon, rise):
    # date: local solar day; returns epoch seconds or None (no event)
    base=datetime.datetime(date.year,date.month,date.day,tzinfo=datetime.timezone.utc).timestamp()
    t=base+(12-lon/15)*3600
    for _ in range(5):
        decl,V=pos(t/86400.0+2440587.5)
        x=math.cos(rad(90.833))/(math.cos(rad(lat))*math.cos(rad(decl)))-math.tan(rad(lat))*math.tan(rad(decl))
        if abs(x)>1: return None
        W=deg(math.acos(x))
        noon=720-4*lon-V
        m=noon-4*W if rise else noon+4*W
        t=base+m*60
    return t
def utc_day_event(y,m,d,lat,lon,rise):
    D=datetime.date(y,m,d); lo=datetime.datetime(y,m,d,tzinfo=datetime.timezone.utc).timestamp()
    for k in (-1,0,1):
        e=event(D+datetime.timedelta(days=k),lat,lon,rise)
        if e is not None and lo<=e<lo+86400: return e-lo
    return None
places=[(0.0,0.0),(0.0,-78.5),(48.14,11.58),(60.17,24.94),(69.65,18.96),(-33.92,18.42),(-33.87,151.21),(-54.8,-68.3)]
dates=[(2024,3,20),(2024,6,21),(2024,9,22),(2024,12,21),(2025,1,15),(2025,4,10),(2025,8,1),(2025,11,5)]
for lat,lon in places:
    for (y,m,d) in dates:
        r=utc_day_event(y,m,d,lat,lon,1); s=utc_day_event(y,m,d,lat,lon,0)
        f=lambda v: -1 if v is None else int(round(v))
        print("    {%g, %g, %d, %d, %d, %d, %d}," % (lat,lon,y,m,d,f(r),f(s)))
